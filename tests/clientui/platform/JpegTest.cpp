// Pictures to JPEG: scaling, the white underlay, the error texts and the
// refusal of a huge declared size; and the language tags of locale names.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>

#include "clientui/platform/Platform.h"
#include "tests/foundation/TestUtil.h"

namespace pl::clientui::platform {
namespace {

// Decodes JPEG bytes into a new pixbuf that the caller must unref. It returns null when nothing
// decodes, because write and close errors are ignored.
GdkPixbuf* Decode(const std::string& bytes) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* out = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns its pixbuf and is unreferenced at scope exit, so this extra reference keeps
  // the picture alive for the caller.
  return out ? GDK_PIXBUF(g_object_ref(out)) : nullptr;
}

// A picture whose left half is red and right half blue, with alpha.
GdkPixbuf* TwoColours(int w, int h, uint8_t alpha) {
  // Each pixel has four channels and so takes four bytes. Rows are addressed through the rowstride
  // because it may exceed w * 4. With an odd width the blue half is one column wider: w = 5 gives
  // two red columns and three blue.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guchar* q = px + y * stride + x * 4;
      q[0] = x < w / 2 ? 255 : 0;
      q[1] = 0;
      q[2] = x < w / 2 ? 0 : 255;
      q[3] = alpha;
    }
  }
  return p;
}

void PixelAt(GdkPixbuf* p, int x, int y, int rgb[3]) {
  // Uses the picture's own channel count, so it reads three-channel decoded JPEGs and four-channel
  // sources alike. Only the first three bytes are copied.
  const guchar* q = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
  for (int i = 0; i < 3; ++i) rgb[i] = q[i];
}

// Bitwise reflected CRC-32, the checksum PNG chunks carry over their type and data.
uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Big-endian order, as PNG stores lengths, sizes and CRCs; 13 becomes three zero bytes followed by
// one byte holding 13.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class JpegTest : public pl::test::TempDirTest {};

TEST_F(JpegTest, ScalesTheLongerSideDownAndNeverUp) {
  struct Case {
    int w, h, maxSide, outW, outH;
  } cases[] = {
      {4000, 3000, 1280, 1280, 960},
      {3000, 4000, 1280, 960, 1280},
      {640, 480, 1280, 640, 480},
      {1280, 1280, 1280, 1280, 1280},
      {3000, 2, 1280, 1280, 1},  // 0.85 rounds to 1
      {5000, 1, 1280, 1280, 1},  // a zero height becomes 1
  };
  // Expected sizes scale the longer side to maxSide. For 4000 x 3000 the factor is 1280 / 4000 =
  // 0.32, and 3000 * 0.32 = 960. For 5000 x 1 the height 0.256 rounds to 0 and is held at 1.
  // Pictures already within the bound keep their size.
  for (const auto& c : cases) {
    g_autoptr(GdkPixbuf) src = TwoColours(c.w, c.h, 255);
    std::string jpeg;
    std::string error = "untouched";
    ASSERT_TRUE(ImageToJpeg(src, c.maxSide, jpeg, error)) << error;
    EXPECT_EQ(error, "untouched");
    g_autoptr(GdkPixbuf) out = Decode(jpeg);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(out), c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(gdk_pixbuf_get_height(out), c.outH) << c.w << "x" << c.h;
  }
}

TEST_F(JpegTest, TransparentAreasBecomeWhiteAndColoursStay) {
  g_autoptr(GdkPixbuf) clear = TwoColours(64, 32, 0);
  std::string jpeg;
  std::string error;
  ASSERT_TRUE(ImageToJpeg(clear, 1280, jpeg, error)) << error;
  g_autoptr(GdkPixbuf) white = Decode(jpeg);
  ASSERT_NE(white, nullptr);
  int rgb[3];
  PixelAt(white, 8, 16, rgb);
  // JPEG is lossy, so white is checked with a margin rather than as 255.
  for (int c : rgb) EXPECT_GE(c, 245);
  PixelAt(white, 56, 16, rgb);
  for (int c : rgb) EXPECT_GE(c, 245);

  // Through a PNG file with a transparent background.
  g_autoptr(GdkPixbuf) half = TwoColours(64, 32, 255);
  // Clears alpha in the right half only, so the left half stays opaque red.
  guchar* px = gdk_pixbuf_get_pixels(half);
  for (int y = 0; y < 32; ++y) {
    for (int x = 32; x < 64; ++x) px[y * gdk_pixbuf_get_rowstride(half) + x * 4 + 3] = 0;
  }
  ASSERT_TRUE(gdk_pixbuf_save(half, Path("half.png").c_str(), "png", nullptr, nullptr));
  jpeg.clear();
  ASSERT_TRUE(PictureToJpeg(Path("half.png"), 1280, jpeg, error)) << error;
  g_autoptr(GdkPixbuf) out = Decode(jpeg);
  ASSERT_NE(out, nullptr);
  PixelAt(out, 8, 16, rgb);
  // The opaque half must keep its colour rather than be blended with the white underlay.
  EXPECT_GE(rgb[0], 230);
  EXPECT_LE(rgb[1], 30);
  EXPECT_LE(rgb[2], 30);
  PixelAt(out, 56, 16, rgb);
  for (int c : rgb) EXPECT_GE(c, 245);
}

TEST_F(JpegTest, PictureFilesAreScaledAtLoad) {
  g_autoptr(GdkPixbuf) big = TwoColours(4000, 3000, 255);
  ASSERT_TRUE(gdk_pixbuf_save(big, Path("big.jpg").c_str(), "jpeg", nullptr, "quality", "90", nullptr));
  std::string jpeg;
  std::string error;
  ASSERT_TRUE(PictureToJpeg(Path("big.jpg"), 1280, jpeg, error)) << error;
  g_autoptr(GdkPixbuf) out = Decode(jpeg);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(out), 1280);
  EXPECT_EQ(gdk_pixbuf_get_height(out), 960);
}

TEST_F(JpegTest, ErrorTexts) {
  std::ofstream(Path("notes.txt")) << "plain text, not a picture\n";
  // A PNG header declaring 60000 x 60000 pixels, followed by pixel data
  // that does not decode (the size alone must refuse it).
  auto png = [](uint32_t side) -> std::string {
    // The IHDR data is 13 bytes: width, height and five more fields, which matches the length
    // written before the chunk.
    const std::string ihdr = "IHDR" + Be32(side) + Be32(side) + std::string("\x08\x06\x00\x00\x00", 5);
    const std::string idat = "IDAT" + std::string("garbage!");
    // Each chunk is a length, a type and data, then the CRC of type and data. The header therefore
    // passes its checksum, and only the declared size can cause the refusal.
    return std::string("\x89PNG\r\n\x1A\n", 8) + Be32(13) + ihdr + Be32(Crc32(ihdr)) + Be32(8) + idat +
           Be32(Crc32(idat));
  };
  // The file is 53 bytes yet declares 60000 * 60000 pixels.
  std::ofstream(Path("huge.png"), std::ios::binary) << png(60000);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("notes.txt"), "not a picture: " + Path("notes.txt")},
      {Path("missing.png"), "not a picture: " + Path("missing.png")},
      {Path("huge.png"), "the picture is too large: " + Path("huge.png")},
  };
  for (const auto& c : cases) {
    // Preset so each failure can be seen to leave the output alone.
    std::string jpeg = "untouched";
    std::string error;
    EXPECT_FALSE(PictureToJpeg(c.path, 1280, jpeg, error)) << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(jpeg, "untouched");
  }
  std::string jpeg;
  std::string error;
  EXPECT_FALSE(ImageToJpeg(nullptr, 1280, jpeg, error));
  EXPECT_EQ(error, "empty picture");
}

TEST(Language, TagsOfLocaleNames) {
  struct Case {
    const char* locale;
    const char* tag;
  } cases[] = {
      {"ru_RU.UTF-8", "ru-RU"}, {"de_DE@euro", "de-DE"}, {"pt_BR.UTF-8@x", "pt-BR"}, {"en", "en"},
      {"C", ""},                {"C.UTF-8", ""},         {"POSIX", ""},               {"", ""},
  };
  // Expected tags drop the encoding after '.' and the modifier after '@', and turn '_' into '-'.
  // C, C.UTF-8, POSIX and an empty name give empty text.
  for (const auto& c : cases) EXPECT_EQ(LanguageTagOf(c.locale), c.tag) << c.locale;
}

TEST(Language, SystemLanguageFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* tag;
  } cases[] = {
      {nullptr, "ru_RU.UTF-8", "ru-RU"},
      {"de_DE:en", "ru_RU.UTF-8", "de-DE"},
      {nullptr, "C", "en"},
      {nullptr, "C.UTF-8", "en"},
  };
  // Cleared once so that only LANGUAGE and LC_ALL decide the result; every case sets both again.
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
  for (const auto& c : cases) {
    // The second case expects LANGUAGE to win over LC_ALL, with only its first colon-separated
    // entry used. The C cases expect "en" where LanguageTagOf alone gives empty text.
    if (c.language) {
      setenv("LANGUAGE", c.language, 1);
    } else {
      unsetenv("LANGUAGE");
    }
    setenv("LC_ALL", c.lcAll, 1);
    EXPECT_EQ(SystemLanguage(), c.tag) << (c.language ? c.language : "-") << " " << c.lcAll;
  }
}

TEST(WebDirectory, FallsBackToAPathBesideTheProgram) {
  // The test program is neither installed nor given pages beside it.
  const std::string dir = WebDirectory();
  EXPECT_FALSE(dir.empty());
  // Accepts either the fallback path beside the program or any directory that exists.
  EXPECT_TRUE(dir.ends_with("/clientui-web") || IsDir(dir)) << dir;
  EXPECT_FALSE(IsDir(""));
  EXPECT_FALSE(IsDir("/nonexistent-dir"));
  EXPECT_TRUE(IsDir("/"));
}

}  // namespace
}  // namespace pl::clientui::platform

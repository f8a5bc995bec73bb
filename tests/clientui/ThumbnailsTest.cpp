/*
 * Tests the thumbnail files behind the session pictures. ServeData maps a "thumb/<id>.jpg" request
 * path onto thumbs/<id>.jpg in the data directory and sets the JPEG type only on success.
 * WriteThumb creates the thumbs folder and writes the file with private modes. ThumbPath names a
 * file only for an accepted id and returns an empty string otherwise.
 */
#include "clientui/Thumbnails.h"

#include <gtest/gtest.h>

#include "clientui/ClientFiles.h"
#include "tests/clientui/ClientTestUtil.h"

namespace pl::clientui {
namespace {

class ThumbnailsTest : public test::DataDirTest {};

TEST_F(ThumbnailsTest, DataHandlerServesOnlyThumbnailNames) {
  const std::string id64(64, 'a');
  const std::string id65(65, 'b');
  // The files include one id of exactly 64 characters and one of 65, plus a file outside thumbs,
  // to show where serving stops.
  Write("thumbs/abc.jpg", "ABC");
  Write("thumbs/a_B-9.jpg", "mixed");
  Write("thumbs/" + id64 + ".jpg", "long");
  Write("thumbs/" + id65 + ".jpg", "too long");
  Write("thumbs/abc.jpg.jpg", "dotted");
  Write("secret.jpg", "outside");
  struct Row {
    std::string path;
    const char* body;  // null: not found
  } rows[] = {
      {"thumb/abc.jpg", "ABC"},
      {"thumb/abc.jpgXYZ", "ABC"},
      {"thumb/a_B-9.jpg", "mixed"},
      {"thumb/" + id64 + ".jpg", "long"},
      {"thumb/" + id65 + ".jpg", nullptr},
      {"thumb/abc.jpg.jpg", nullptr},
      {"thumb/.jpg", nullptr},
      {"thumb/abc.JPG", nullptr},
      {"thumbs/abc.jpg", nullptr},
      {"thumb/abc", nullptr},
      {"thumb/../secret.jpg", nullptr},
      {"thumb/..%2fsecret.jpg", nullptr},
      {"thumb/missing.jpg", nullptr},
      {"x/thumb/abc.jpg", nullptr},
      {"", nullptr},
  };
  // Ids of letters, digits, "_" and "-" up to 64 characters are served, and 65 are not. Anything
  // after ".jpg" is ignored, so "abc.jpgXYZ" serves abc.jpg. A dotted id, an upper-case extension,
  // a "thumbs/" prefix or an escaped slash are all refused. On refusal the mime argument is left
  // untouched.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    std::string mime = "untouched";
    std::string body;
    const bool ok = ServeData(r.path, mime, body);
    EXPECT_EQ(ok, r.body != nullptr);
    if (r.body != nullptr) {
      EXPECT_EQ(mime, "image/jpeg");
      EXPECT_EQ(body, r.body);
    } else {
      EXPECT_EQ(mime, "untouched");
    }
  }
}

TEST_F(ThumbnailsTest, WriteCreatesPrivateFolderAndFile) {
  std::string error;
  // Starting with two JPEG marker bytes shows the content is stored as given, byte for byte.
  ASSERT_TRUE(WriteThumb("s1", "\xFF\xD8 picture", error)) << error;
  EXPECT_EQ(Read("thumbs/s1.jpg"), "\xFF\xD8 picture");
  EXPECT_EQ(Mode(Path("thumbs")), 0700);
  EXPECT_EQ(Mode(Path("thumbs/s1.jpg")), 0600);
  // A second write for the same id replaces the file instead of failing.
  ASSERT_TRUE(WriteThumb("s1", "second", error));
  EXPECT_EQ(Read("thumbs/s1.jpg"), "second");
  EXPECT_EQ(ThumbPath("s1"), Path("thumbs/s1.jpg"));
}

TEST_F(ThumbnailsTest, IdsThatCouldNameOtherPathsAreRefused) {
  // Each refused id gets the same error text and an empty ThumbPath: traversal, empty, slash, dot,
  // space and non-ASCII bytes.
  for (const char* id : {"../x", "", "a/b", ".", "a.b", "a b", "\xC3\xA9"}) {
    SCOPED_TRACE(id);
    std::string error;
    EXPECT_FALSE(WriteThumb(id, "x", error));
    EXPECT_EQ(error, "not a thumbnail id");
    EXPECT_EQ(ThumbPath(id), "");
  }
  // The refused "../x" must not have created x.jpg beside the thumbs folder.
  EXPECT_FALSE(std::filesystem::exists(Path("x.jpg")));
}

TEST_F(ThumbnailsTest, UnwritableFolderGivesCannotWrite) {
  // A file where the folder belongs makes the write fail, also as root.
  Write("thumbs", "a file");
  std::string error;
  EXPECT_FALSE(WriteThumb("s1", "x", error));
  // The error names the full target path inside the blocked folder.
  EXPECT_EQ(error, "cannot write " + Path("thumbs/s1.jpg"));
}

}  // namespace
}  // namespace pl::clientui

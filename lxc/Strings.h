// The process-wide message table: every text the client's core shows to the
// user (failure explanations, status lines, prompts and labels), in English
// or Russian, plus a short "how long ago" text in the same language.
//
// One table per process, built by the first call of Tr() from the
// environment and kept unchanged until exit; callers hold references or
// copies and never free it. Thread-safe: concurrent first callers wait for
// the one build (a function-local static), after that the table is only
// read. Callers use the members by name; texts holding "%s" or "%d" are
// printf formats whose placeholders are the same in both languages.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pl::lxc {

struct Strings {
  // "en" or "ru".
  const char* lang = "en";
  std::string gateUnreachable;
  std::string addressUnresolved;
  std::string certificateMismatch;
  std::string enrollmentCodeRejected;
  std::string noKeyEnrolled;
  std::string keyNotEnrolled;
  std::string confirmationTimedOut;
  std::string signatureInvalid;
  std::string counterNotAdvanced;
  std::string userVerificationRequired;
  std::string rateLimited;
  std::string countryNotAllowed;
  std::string gateRejected;
  std::string fidoCancelled;
  std::string fidoTimeout;
  std::string fidoNoDevice;
  std::string fidoNoCredential;
  std::string fidoAlreadyEnrolled;
  std::string fidoPinRequired;
  std::string fidoPinInvalid;
  std::string fidoPinBlocked;
  std::string fidoLibraryMissing;
  std::string fidoOther;
  std::string touchKeyStatus;
  std::string keyPinPrompt;
  std::string freeRdpMissing;
  std::string rdpSessionOpenStatus;
  std::string rdpSessionEndedStatus;
  std::string freeRdpStartFailed;
  std::string appTitle;
  std::string connectLabel;
  std::string addLabel;
  std::string editLabel;
  std::string removeLabel;
  std::string enrollKeyLabel;
  std::string cancelLabel;
  std::string saveLabel;
  std::string closeLabel;
  std::string sessionLabel;
  std::string addressLabel;
  std::string lastConnectedLabel;
  std::string nameLabel;
  std::string targetAddressLabel;
  std::string rdpPortLabel;
  std::string userLabel;
  std::string domainLabel;
  std::string passwordLabel;
  std::string unchangedLabel;
  std::string requireKeyLabel;
  std::string gateAddressLabel;
  std::string gatePortLabel;
  std::string fullScreenLabel;
  std::string windowSizeLabel;
  std::string remoteSoundLabel;
  std::string microphoneLabel;
  std::string clipboardLabel;
  std::string homeFolderLabel;
  std::string enrollmentCodeLabel;
  std::string keyNameLabel;
  std::string gateThumbprintLabel;
  std::string thumbprintHint;
  std::string readyStatus;
  std::string askingGateStatus;
  std::string portOpenStatus;
  std::string connectedStatus;
  std::string accessOpenForLabel;
  std::string keyEnrolledNotice;
  std::string newSessionTitle;
  std::string sessionTitle;
  std::string enrollKeyTitle;
  std::string removeSessionQuestion;
  std::string neverConnectedLabel;
  std::string noKeyringNotice;
  std::string enrollmentCodeHint;
  std::string keyPinTitle;
  std::string rdpOpenWarning;
  std::string targetLinuxLabel;
  std::string streamProtocolLabel;
  std::string streamStartingStatus;
  std::string streamUnavailable;
  std::string viewerMissing;
  std::string cloudUnsupported;
  std::string cloudLinkDown;
  std::string cloudTicketStatus;
  std::string cloudTunnelFailed;
  std::string viaCloudLabel;
  std::string portsOpenLabel;
  std::string cloudRdpOnlyNotice;
  std::string sshMissing;
  std::string oneTimeCodeTitle;
  std::string oneTimeCodePrompt;
  std::string oneTimeCodeRetryPrompt;
  std::string oneTimeCodeCancelled;
  std::string gateUsesOneTimeCode;
  std::string oneTimeCodeRejected;
  std::string oneTimeCodeNoStream;
  std::string authenticatorAppTitle;
  std::string authenticatorAppHint;
  std::string appCodePrompt;
  std::string appCodeMismatch;
  std::string entryPasswordPrompt;
  std::string wrongPassword;
  std::string tooManyAttempts;
  std::string lockFileDamaged;
  std::string entryKeyPrompt;
  std::string lockNoneNotice;
  std::string lockPasswordNotice;
  std::string lockKeyNotice;
  std::string currentPasswordPrompt;
  std::string newPasswordPrompt;
  std::string onceMorePrompt;
  std::string passwordTooShort;
  std::string passwordsDiffer;
  std::string masterPasswordSetNotice;
  std::string passwordChangedNotice;
  std::string keyBoundNotice;
  std::string keyMustVerifyUser;
  std::string lockOffNotice;
  std::string failedTitle;
  std::string keyringLaterNotice;
  std::string resetWarning;
  std::string typeYesPrompt;
  std::string lockResetNotice;
  std::string keyringUnreachable;
  std::string entryLockTitle;
  std::string entryLockExplanation;
  std::string setPasswordLabel;
  std::string changePasswordLabel;
  std::string bindKeyLabel;
  std::string takeLockOffLabel;
  std::string forgotLockHint;
  std::string passwordNeedsMasterKey;
  std::string keyringLockedNotice;
};

// The table of this process, built at the first call. The language is taken
// from the first of PELLORA_LANG, LANGUAGE, LC_ALL, LC_MESSAGES and LANG that
// is set and not empty: Russian when it begins with "ru" (case-sensitive),
// English otherwise. A later change of the environment changes nothing.
const Strings& Tr();

// "ru" or "en" by the rule above, read from the environment now.
const char* LanguageFromEnvironment();

// A freshly built table: Russian for "ru", English for anything else. Tr()
// keeps one of these; tests build both to compare them.
Strings MakeStrings(std::string_view lang);

// One message member and its name.
struct MessageField {
  const char* name;
  std::string Strings::*member;
};

// Every message member, in member order.
std::span<const MessageField> MessageFields();

// How long ago `unixSeconds` was, in the language of Tr(): "just now" up to
// 59 s (and for future times), minutes, hours, "yesterday", then the local
// date as dd.mm.yyyy. The second form takes the current time as `now`.
std::string RelativeAge(long long unixSeconds);
std::string RelativeAge(long long unixSeconds, long long now);

}  // namespace pl::lxc

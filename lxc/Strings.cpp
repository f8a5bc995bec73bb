/*
 * Builds the table of user-facing messages in English or Russian, picks the language once per
 * process from the environment, and formats how long ago a moment was. MakeStrings fills one
 * Strings record through FillEnglish or FillRussian, and Tr keeps the record built from
 * LanguageFromEnvironment in a function-local static, so every later caller sees that same table.
 * g_fields pairs each message member's name with its pointer to member and is handed out by
 * MessageFields; two static_asserts tie the struct's size and the row count to 133 messages.
 * RelativeAge reads Tr().lang to choose English wording or Russian wording with Russian plural
 * forms.
 */
#include "lxc/Strings.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

namespace pl::lxc {

namespace {

// Every member must be listed in g_fields: a member added to Strings without
// a row here would escape the table tests.
static_assert(sizeof(Strings) == sizeof(const char*) + 133 * sizeof(std::string),
              "Strings holds the language code and exactly 133 messages");

// Each row pairs a member's name, as text, with its pointer to member, so code walking
// MessageFields can read any message of a Strings record by name. The table is constexpr and needs
// no start-up work.
constexpr MessageField g_fields[] = {
    {"gateUnreachable", &Strings::gateUnreachable},
    {"addressUnresolved", &Strings::addressUnresolved},
    {"certificateMismatch", &Strings::certificateMismatch},
    {"enrollmentCodeRejected", &Strings::enrollmentCodeRejected},
    {"noKeyEnrolled", &Strings::noKeyEnrolled},
    {"keyNotEnrolled", &Strings::keyNotEnrolled},
    {"confirmationTimedOut", &Strings::confirmationTimedOut},
    {"signatureInvalid", &Strings::signatureInvalid},
    {"counterNotAdvanced", &Strings::counterNotAdvanced},
    {"userVerificationRequired", &Strings::userVerificationRequired},
    {"rateLimited", &Strings::rateLimited},
    {"countryNotAllowed", &Strings::countryNotAllowed},
    {"gateRejected", &Strings::gateRejected},
    {"fidoCancelled", &Strings::fidoCancelled},
    {"fidoTimeout", &Strings::fidoTimeout},
    {"fidoNoDevice", &Strings::fidoNoDevice},
    {"fidoNoCredential", &Strings::fidoNoCredential},
    {"fidoAlreadyEnrolled", &Strings::fidoAlreadyEnrolled},
    {"fidoPinRequired", &Strings::fidoPinRequired},
    {"fidoPinInvalid", &Strings::fidoPinInvalid},
    {"fidoPinBlocked", &Strings::fidoPinBlocked},
    {"fidoLibraryMissing", &Strings::fidoLibraryMissing},
    {"fidoOther", &Strings::fidoOther},
    {"touchKeyStatus", &Strings::touchKeyStatus},
    {"keyPinPrompt", &Strings::keyPinPrompt},
    {"freeRdpMissing", &Strings::freeRdpMissing},
    {"rdpSessionOpenStatus", &Strings::rdpSessionOpenStatus},
    {"rdpSessionEndedStatus", &Strings::rdpSessionEndedStatus},
    {"freeRdpStartFailed", &Strings::freeRdpStartFailed},
    {"appTitle", &Strings::appTitle},
    {"connectLabel", &Strings::connectLabel},
    {"addLabel", &Strings::addLabel},
    {"editLabel", &Strings::editLabel},
    {"removeLabel", &Strings::removeLabel},
    {"enrollKeyLabel", &Strings::enrollKeyLabel},
    {"cancelLabel", &Strings::cancelLabel},
    {"saveLabel", &Strings::saveLabel},
    {"closeLabel", &Strings::closeLabel},
    {"sessionLabel", &Strings::sessionLabel},
    {"addressLabel", &Strings::addressLabel},
    {"lastConnectedLabel", &Strings::lastConnectedLabel},
    {"nameLabel", &Strings::nameLabel},
    {"targetAddressLabel", &Strings::targetAddressLabel},
    {"rdpPortLabel", &Strings::rdpPortLabel},
    {"userLabel", &Strings::userLabel},
    {"domainLabel", &Strings::domainLabel},
    {"passwordLabel", &Strings::passwordLabel},
    {"unchangedLabel", &Strings::unchangedLabel},
    {"requireKeyLabel", &Strings::requireKeyLabel},
    {"gateAddressLabel", &Strings::gateAddressLabel},
    {"gatePortLabel", &Strings::gatePortLabel},
    {"fullScreenLabel", &Strings::fullScreenLabel},
    {"windowSizeLabel", &Strings::windowSizeLabel},
    {"remoteSoundLabel", &Strings::remoteSoundLabel},
    {"microphoneLabel", &Strings::microphoneLabel},
    {"clipboardLabel", &Strings::clipboardLabel},
    {"homeFolderLabel", &Strings::homeFolderLabel},
    {"enrollmentCodeLabel", &Strings::enrollmentCodeLabel},
    {"keyNameLabel", &Strings::keyNameLabel},
    {"gateThumbprintLabel", &Strings::gateThumbprintLabel},
    {"thumbprintHint", &Strings::thumbprintHint},
    {"readyStatus", &Strings::readyStatus},
    {"askingGateStatus", &Strings::askingGateStatus},
    {"portOpenStatus", &Strings::portOpenStatus},
    {"connectedStatus", &Strings::connectedStatus},
    {"accessOpenForLabel", &Strings::accessOpenForLabel},
    {"keyEnrolledNotice", &Strings::keyEnrolledNotice},
    {"newSessionTitle", &Strings::newSessionTitle},
    {"sessionTitle", &Strings::sessionTitle},
    {"enrollKeyTitle", &Strings::enrollKeyTitle},
    {"removeSessionQuestion", &Strings::removeSessionQuestion},
    {"neverConnectedLabel", &Strings::neverConnectedLabel},
    {"noKeyringNotice", &Strings::noKeyringNotice},
    {"enrollmentCodeHint", &Strings::enrollmentCodeHint},
    {"keyPinTitle", &Strings::keyPinTitle},
    {"rdpOpenWarning", &Strings::rdpOpenWarning},
    {"targetLinuxLabel", &Strings::targetLinuxLabel},
    {"streamProtocolLabel", &Strings::streamProtocolLabel},
    {"streamStartingStatus", &Strings::streamStartingStatus},
    {"streamUnavailable", &Strings::streamUnavailable},
    {"viewerMissing", &Strings::viewerMissing},
    {"cloudUnsupported", &Strings::cloudUnsupported},
    {"cloudLinkDown", &Strings::cloudLinkDown},
    {"cloudTicketStatus", &Strings::cloudTicketStatus},
    {"cloudTunnelFailed", &Strings::cloudTunnelFailed},
    {"viaCloudLabel", &Strings::viaCloudLabel},
    {"portsOpenLabel", &Strings::portsOpenLabel},
    {"cloudRdpOnlyNotice", &Strings::cloudRdpOnlyNotice},
    {"sshMissing", &Strings::sshMissing},
    {"oneTimeCodeTitle", &Strings::oneTimeCodeTitle},
    {"oneTimeCodePrompt", &Strings::oneTimeCodePrompt},
    {"oneTimeCodeRetryPrompt", &Strings::oneTimeCodeRetryPrompt},
    {"oneTimeCodeCancelled", &Strings::oneTimeCodeCancelled},
    {"gateUsesOneTimeCode", &Strings::gateUsesOneTimeCode},
    {"oneTimeCodeRejected", &Strings::oneTimeCodeRejected},
    {"oneTimeCodeNoStream", &Strings::oneTimeCodeNoStream},
    {"authenticatorAppTitle", &Strings::authenticatorAppTitle},
    {"authenticatorAppHint", &Strings::authenticatorAppHint},
    {"appCodePrompt", &Strings::appCodePrompt},
    {"appCodeMismatch", &Strings::appCodeMismatch},
    {"entryPasswordPrompt", &Strings::entryPasswordPrompt},
    {"wrongPassword", &Strings::wrongPassword},
    {"tooManyAttempts", &Strings::tooManyAttempts},
    {"lockFileDamaged", &Strings::lockFileDamaged},
    {"entryKeyPrompt", &Strings::entryKeyPrompt},
    {"lockNoneNotice", &Strings::lockNoneNotice},
    {"lockPasswordNotice", &Strings::lockPasswordNotice},
    {"lockKeyNotice", &Strings::lockKeyNotice},
    {"currentPasswordPrompt", &Strings::currentPasswordPrompt},
    {"newPasswordPrompt", &Strings::newPasswordPrompt},
    {"onceMorePrompt", &Strings::onceMorePrompt},
    {"passwordTooShort", &Strings::passwordTooShort},
    {"passwordsDiffer", &Strings::passwordsDiffer},
    {"masterPasswordSetNotice", &Strings::masterPasswordSetNotice},
    {"passwordChangedNotice", &Strings::passwordChangedNotice},
    {"keyBoundNotice", &Strings::keyBoundNotice},
    {"keyMustVerifyUser", &Strings::keyMustVerifyUser},
    {"lockOffNotice", &Strings::lockOffNotice},
    {"failedTitle", &Strings::failedTitle},
    {"keyringLaterNotice", &Strings::keyringLaterNotice},
    {"resetWarning", &Strings::resetWarning},
    {"typeYesPrompt", &Strings::typeYesPrompt},
    {"lockResetNotice", &Strings::lockResetNotice},
    {"keyringUnreachable", &Strings::keyringUnreachable},
    {"entryLockTitle", &Strings::entryLockTitle},
    {"entryLockExplanation", &Strings::entryLockExplanation},
    {"setPasswordLabel", &Strings::setPasswordLabel},
    {"changePasswordLabel", &Strings::changePasswordLabel},
    {"bindKeyLabel", &Strings::bindKeyLabel},
    {"takeLockOffLabel", &Strings::takeLockOffLabel},
    {"forgotLockHint", &Strings::forgotLockHint},
    {"passwordNeedsMasterKey", &Strings::passwordNeedsMasterKey},
    {"keyringLockedNotice", &Strings::keyringLockedNotice},
};

// This count and the 133 in the size check above move together. A new message needs both numbers
// raised, a row here and one line in each Fill function.
static_assert(std::size(g_fields) == 133, "one row per message member");

// Each line overwrites one member of s. The language code is set by MakeStrings, not here.
void FillEnglish(Strings& s) {
  s.gateUnreachable = "The gate does not answer. Check the address, the port and that the gate service is running.";
  s.addressUnresolved = "This address cannot be resolved. Check the name or enter an IP.";
  s.certificateMismatch = "The gate's certificate differs from the one seen when the key was enrolled. The server may have been replaced - the connection was stopped.";
  s.enrollmentCodeRejected = "The enrollment code was not accepted: wrong, expired or already used. Issue a new one on the target machine (pellora-gate code / PelloraGate.exe code).";
  s.noKeyEnrolled = "No key is enrolled on the target machine.";
  s.keyNotEnrolled = "This key is not enrolled on the target machine.";
  s.confirmationTimedOut = "The confirmation timed out. Try again.";
  s.signatureInvalid = "The key's signature did not verify.";
  s.counterNotAdvanced = "The key's signature counter did not advance - this looks like a cloned key. Access denied.";
  s.userVerificationRequired = "The gate requires a PIN or biometrics; the key only confirmed a touch.";
  // The five minutes is fixed text. No value in this file is read to produce it.
  s.rateLimited = "Too many failed attempts from this address. Wait 5 minutes.";
  s.countryNotAllowed = "Connections from this country are not allowed by the gate.";
  s.gateRejected = "The gate rejected the request.";
  s.fidoCancelled = "Confirmation cancelled.";
  s.fidoTimeout = "The key was not touched in time.";
  s.fidoNoDevice = "No FIDO key found. Plug in the key (USB) and retry.";
  s.fidoNoCredential = "This key holds no enrollment for this machine. Use the key you enrolled, or enroll this one.";
  s.fidoAlreadyEnrolled = "This key is already enrolled on this machine.";
  s.fidoPinRequired = "The key needs its PIN.";
  s.fidoPinInvalid = "Wrong key PIN.";
  s.fidoPinBlocked = "The key's PIN is blocked. Reset the key as its maker describes.";
  // The install commands are literal text for the user, and nothing here runs them.
  s.fidoLibraryMissing = "libfido2 is not installed (Ubuntu/Astra: apt install libfido2-1; RED OS: dnf install libfido2).";
  s.fidoOther = "The key did not complete the operation.";
  // Written with three ASCII dots, while the Russian table writes the single ellipsis character in
  // the same place.
  s.touchKeyStatus = "Touch your FIDO key...";
  s.keyPinPrompt = "FIDO key PIN:";
  s.freeRdpMissing = "FreeRDP (xfreerdp) is not installed: apt install freerdp2-x11 (or freerdp3-x11), dnf install freerdp.";
  s.rdpSessionOpenStatus = "RDP session open";
  s.rdpSessionEndedStatus = "RDP session ended";
  s.freeRdpStartFailed = "FreeRDP could not be started";
  s.appTitle = "Pellora";
  s.connectLabel = "Connect";
  s.addLabel = "Add";
  s.editLabel = "Edit";
  s.removeLabel = "Remove";
  s.enrollKeyLabel = "Enroll key...";
  s.cancelLabel = "Cancel";
  s.saveLabel = "Save";
  s.closeLabel = "Close";
  s.sessionLabel = "Session";
  s.addressLabel = "Address";
  s.lastConnectedLabel = "Last connected";
  s.nameLabel = "Name";
  s.targetAddressLabel = "Address (IP or name)";
  s.rdpPortLabel = "RDP port";
  s.userLabel = "User";
  s.domainLabel = "Domain";
  s.passwordLabel = "Password";
  s.unchangedLabel = "(unchanged)";
  s.requireKeyLabel = "Require a FIDO key (Pellora gate)";
  s.gateAddressLabel = "Gate address (empty = same)";
  s.gatePortLabel = "Gate port";
  s.fullScreenLabel = "Full screen";
  s.windowSizeLabel = "Window size";
  s.remoteSoundLabel = "Remote sound";
  s.microphoneLabel = "Microphone";
  s.clipboardLabel = "Clipboard";
  s.homeFolderLabel = "Home folder as a drive";
  s.enrollmentCodeLabel = "Enrollment code";
  s.keyNameLabel = "Key name";
  s.gateThumbprintLabel = "Gate thumbprint (optional)";
  s.thumbprintHint = "A thumbprint is 64 hex characters (the Thumbprint line printed by pellora-gate code).";
  s.readyStatus = "Ready";
  s.askingGateStatus = "Asking the gate for a confirmation...";
  s.portOpenStatus = "Port open, connecting...";
  s.connectedStatus = "Connected";
  s.accessOpenForLabel = "Access open for";
  s.keyEnrolledNotice = "Key enrolled. The RDP port on the target is now closed to anyone without the key.";
  s.newSessionTitle = "New session";
  s.sessionTitle = "Session";
  s.enrollKeyTitle = "Enroll a FIDO key";
  // The %s is a printf-style placeholder that a caller fills. The Russian text keeps exactly one
  // %s too, so the same formatting call serves both languages.
  s.removeSessionQuestion = "Remove session \"%s\"?";
  s.neverConnectedLabel = "never connected";
  s.noKeyringNotice = "No keyring available: the password is not stored and FreeRDP will ask for it.";
  s.enrollmentCodeHint = "The gate on the target machine issues the code: pellora-gate code (Linux, macOS) or PelloraGate.exe code (Windows). It is valid for 15 minutes.";
  s.keyPinTitle = "Key PIN";
  s.rdpOpenWarning = "Warning: the RDP port on this machine is open without a key!";
  s.targetLinuxLabel = "Target is Linux (xrdp)";
  s.streamProtocolLabel = "Stream (Pellora Stream)";
  s.streamStartingStatus = "Starting Pellora Stream...";
  s.streamUnavailable = "Pellora Stream is not available on that machine (the stream agent is not installed or is off).";
  s.viewerMissing = "The stream window pellora-viewer is missing (reinstall the client package).";
  s.cloudUnsupported = "This gate is reached through Pellora Cloud, and this client version does not tunnel through the cloud yet. Update the pellora-client package.";
  s.cloudLinkDown = "The gate is not connected to the cloud right now (its link is down). Try again later or connect by the direct address.";
  s.cloudTicketStatus = "Ticket received, connecting through the cloud...";
  // One %s placeholder, kept the same in the Russian text.
  s.cloudTunnelFailed = "Could not open the tunnel through the cloud: %s";
  s.viaCloudLabel = "via cloud";
  s.portsOpenLabel = "Ports open:";
  s.cloudRdpOnlyNotice = "Only RDP goes through the cloud: SSH and other ports need the gate's direct address.";
  s.sshMissing = "ssh was not found (install openssh-client).";
  s.oneTimeCodeTitle = "One-time code";
  s.oneTimeCodePrompt = "Code from your authenticator app (6 digits):";
  s.oneTimeCodeRetryPrompt = "The code was not accepted (wrong, expired or already used). New code:";
  s.oneTimeCodeCancelled = "Sign-in cancelled: no code entered.";
  s.gateUsesOneTimeCode = "This gate signs in with a one-time code from an authenticator app.";
  s.oneTimeCodeRejected = "The one-time code is wrong, expired or already used. Check that the phone sets its clock automatically.";
  s.oneTimeCodeNoStream = "This gate signs in with a one-time code, and a code opens RDP only. Pellora Stream works with gates that sign in with a FIDO key.";
  s.authenticatorAppTitle = "Authenticator app";
  // The ellipsis here is one multi-byte UTF-8 character, so the string's byte length is greater
  // than its count of visible characters.
  s.authenticatorAppHint = "This gate signs in with a one-time code instead of a key. Scan the QR code with an authenticator app (Google Authenticator, Microsoft Authenticator, Aegis…) or type the key by hand, then enter the code the app shows.";
  s.appCodePrompt = "Code from the app:";
  s.appCodeMismatch = "The code did not match. Check that the phone sets its clock automatically and enter the current code.";
  s.entryPasswordPrompt = "Pellora entry password:";
  s.wrongPassword = "Wrong password.";
  // One %d placeholder for the wait in seconds, filled by the caller. The Russian text has the
  // same single %d.
  s.tooManyAttempts = "Too many wrong attempts. The next one in %d s.";
  s.lockFileDamaged = "The entry lock file is damaged. The only way in is a reset: choose Reset… in Pellora's lock window (the saved passwords will be wiped).";
  s.entryKeyPrompt = "Pellora entry: confirm with your FIDO2 key.";
  s.lockNoneNotice = "Entry lock: none.";
  s.lockPasswordNotice = "Entry lock: master password. The saved passwords are encrypted with it.";
  // One %s placeholder, filled by the caller, also present in the Russian text.
  s.lockKeyNotice = "Entry lock: FIDO2 key (%s). The key does not encrypt the saved passwords.";
  s.currentPasswordPrompt = "Current entry password:";
  s.newPasswordPrompt = "New entry password:";
  s.onceMorePrompt = "Once more:";
  s.passwordTooShort = "The password is too short: at least 4 characters.";
  s.passwordsDiffer = "The passwords differ.";
  s.masterPasswordSetNotice = "The master password is set. The saved passwords are encrypted with it. A forgotten password cannot be recovered: only a reset is left, and it wipes them.";
  s.passwordChangedNotice = "The entry password is changed.";
  s.keyBoundNotice = "The key is bound: the program opens with the FIDO2 key and its owner check (PIN).";
  s.keyMustVerifyUser = "The key has to verify its owner: set a PIN on it (or use a fingerprint key).";
  s.lockOffNotice = "The entry lock is off.";
  s.failedTitle = "It did not work";
  s.keyringLaterNotice = "The keyring cannot be reached now: passwords saved in it earlier will be encrypted at the first entry on the desktop.";
  s.resetWarning = "A reset takes the entry lock off and wipes everything it guarded: the sessions' saved passwords, the console's passwords, the assistant's API key and its conversations. Sessions, commands and settings stay.";
  s.typeYesPrompt = "Type yes to go on:";
  s.lockResetNotice = "The entry lock is reset; the saved passwords are wiped.";
  s.keyringUnreachable = "The keyring cannot be reached: its entries were not removed (those encrypted with the master password open with nothing any more).";
  s.entryLockTitle = "Entry lock";
  s.entryLockExplanation = "A password is a master password: the saved passwords of sessions and of the console are encrypted with it, and without it neither a person nor another program can read them. A FIDO2 key guards the entry only: it does not encrypt the saved passwords. A forgotten password cannot be recovered.";
  s.setPasswordLabel = "Set a password…";
  s.changePasswordLabel = "Change the password…";
  s.bindKeyLabel = "Bind a FIDO2 key…";
  s.takeLockOffLabel = "Take the lock off";
  s.forgotLockHint = "Forgot the password or lost the key - choose Reset… in Pellora's lock window (the saved passwords will be wiped).";
  s.passwordNeedsMasterKey = "The password is encrypted with the master password, which was not given in this run.";
  s.keyringLockedNotice = "The keyring is locked: saved passwords can be neither read nor stored until it is unlocked.";
}

// The texts are UTF-8 bytes in the source, and std::string stores them as they are, so size()
// counts bytes, not letters. The placeholders %s and %d appear in the same messages as in English.
void FillRussian(Strings& s) {
  s.gateUnreachable = "Шлюз не отвечает. Проверьте адрес, порт и что служба шлюза запущена.";
  s.addressUnresolved = "Не удаётся разрешить этот адрес. Проверьте имя или введите IP-адрес.";
  s.certificateMismatch = "Сертификат шлюза отличается от того, что был при регистрации ключа. Возможно, сервер подменили — подключение остановлено.";
  s.enrollmentCodeRejected = "Код регистрации не принят: он неверен, истёк или уже использован. Выпустите новый на целевом компьютере (pellora-gate code / PelloraGate.exe code).";
  s.noKeyEnrolled = "На целевом компьютере не зарегистрировано ни одного ключа.";
  s.keyNotEnrolled = "Этот ключ не зарегистрирован на целевом компьютере.";
  s.confirmationTimedOut = "Время на подтверждение истекло. Попробуйте ещё раз.";
  s.signatureInvalid = "Подпись ключа не прошла проверку.";
  s.counterNotAdvanced = "Счётчик подписей ключа не увеличился — похоже, это клон ключа. Доступ запрещён.";
  s.userVerificationRequired = "Шлюз требует PIN-код или биометрию, а ключ подтвердил только касание.";
  s.rateLimited = "Слишком много неудачных попыток с этого адреса. Подождите 5 минут.";
  s.countryNotAllowed = "Шлюз не разрешает подключения из этой страны.";
  s.gateRejected = "Шлюз отклонил запрос.";
  s.fidoCancelled = "Подтверждение отменено.";
  s.fidoTimeout = "Ключа не коснулись вовремя.";
  s.fidoNoDevice = "FIDO-ключ не найден. Подключите ключ (USB) и повторите попытку.";
  s.fidoNoCredential = "На этом ключе нет регистрации для этого компьютера. Используйте ключ, который вы регистрировали, или зарегистрируйте этот.";
  s.fidoAlreadyEnrolled = "Этот ключ уже зарегистрирован на этом компьютере.";
  s.fidoPinRequired = "Ключу нужен его PIN-код.";
  s.fidoPinInvalid = "Неверный PIN-код ключа.";
  s.fidoPinBlocked = "PIN-код ключа заблокирован. Сбросьте ключ так, как описывает его производитель.";
  s.fidoLibraryMissing = "libfido2 не установлена (Ubuntu/Astra: apt install libfido2-1; РЕД ОС: dnf install libfido2).";
  s.fidoOther = "Ключ не завершил операцию.";
  s.touchKeyStatus = "Коснитесь FIDO-ключа…";
  s.keyPinPrompt = "PIN-код FIDO-ключа:";
  s.freeRdpMissing = "FreeRDP (xfreerdp) не установлен: apt install freerdp2-x11 (или freerdp3-x11), dnf install freerdp.";
  s.rdpSessionOpenStatus = "RDP-сеанс открыт";
  s.rdpSessionEndedStatus = "RDP-сеанс завершён";
  s.freeRdpStartFailed = "Не удалось запустить FreeRDP";
  s.appTitle = "Pellora";
  s.connectLabel = "Подключиться";
  s.addLabel = "Добавить";
  s.editLabel = "Изменить";
  s.removeLabel = "Удалить";
  s.enrollKeyLabel = "Зарегистрировать ключ…";
  s.cancelLabel = "Отмена";
  s.saveLabel = "Сохранить";
  s.closeLabel = "Закрыть";
  s.sessionLabel = "Сессия";
  s.addressLabel = "Адрес";
  s.lastConnectedLabel = "Последнее подключение";
  s.nameLabel = "Название";
  s.targetAddressLabel = "Адрес (IP или имя)";
  s.rdpPortLabel = "Порт RDP";
  s.userLabel = "Пользователь";
  s.domainLabel = "Домен";
  s.passwordLabel = "Пароль";
  s.unchangedLabel = "(без изменений)";
  s.requireKeyLabel = "Требовать FIDO-ключ (шлюз Pellora)";
  s.gateAddressLabel = "Адрес шлюза (пусто = тот же)";
  s.gatePortLabel = "Порт шлюза";
  s.fullScreenLabel = "Во весь экран";
  s.windowSizeLabel = "Размер окна";
  s.remoteSoundLabel = "Звук удалённого компьютера";
  s.microphoneLabel = "Микрофон";
  s.clipboardLabel = "Буфер обмена";
  s.homeFolderLabel = "Домашняя папка как диск";
  s.enrollmentCodeLabel = "Код регистрации";
  s.keyNameLabel = "Имя ключа";
  s.gateThumbprintLabel = "Отпечаток шлюза (необязательно)";
  s.thumbprintHint = "Отпечаток — это 64 шестнадцатеричных символа (строка Thumbprint, которую выводит pellora-gate code).";
  s.readyStatus = "Готово";
  s.askingGateStatus = "Запрашиваем подтверждение у шлюза…";
  s.portOpenStatus = "Порт открыт, подключаемся…";
  s.connectedStatus = "Подключено";
  s.accessOpenForLabel = "Доступ открыт на";
  s.keyEnrolledNotice = "Ключ зарегистрирован. Теперь порт RDP на целевом компьютере закрыт для всех, у кого нет ключа.";
  s.newSessionTitle = "Новая сессия";
  s.sessionTitle = "Сессия";
  s.enrollKeyTitle = "Регистрация FIDO-ключа";
  // The placeholder sits inside guillemets instead of ASCII quotes but stays a single %s.
  s.removeSessionQuestion = "Удалить сессию «%s»?";
  s.neverConnectedLabel = "ещё не подключались";
  s.noKeyringNotice = "Связка ключей недоступна: пароль не сохраняется, и FreeRDP запросит его.";
  s.enrollmentCodeHint = "Код выдаёт шлюз на целевом компьютере: pellora-gate code (Linux, macOS) или PelloraGate.exe code (Windows). Код действует 15 минут.";
  s.keyPinTitle = "PIN-код ключа";
  s.rdpOpenWarning = "Внимание: порт RDP на этом компьютере открыт без ключа!";
  s.targetLinuxLabel = "Целевой компьютер на Linux (xrdp)";
  s.streamProtocolLabel = "Поток (Pellora Stream)";
  s.streamStartingStatus = "Запуск Pellora Stream...";
  s.streamUnavailable = "Pellora Stream недоступен на том компьютере (агент потока не установлен или выключен).";
  s.viewerMissing = "Не найдена программа окна потока pellora-viewer (переустановите пакет клиента).";
  s.cloudUnsupported = "Этот шлюз доступен через Pellora Cloud, а эта версия клиента ещё не поддерживает туннель через облако. Обновите пакет pellora-client.";
  s.cloudLinkDown = "Шлюз сейчас не подключён к облаку (его связь прервана). Попробуйте позже или подключитесь по прямому адресу.";
  s.cloudTicketStatus = "Билет получен, подключаемся через облако…";
  s.cloudTunnelFailed = "Не удалось открыть туннель через облако: %s";
  s.viaCloudLabel = "через облако";
  s.portsOpenLabel = "Открытые порты:";
  s.cloudRdpOnlyNotice = "Через облако идёт только RDP: для SSH и других портов нужен прямой адрес шлюза.";
  s.sshMissing = "ssh не найден (установите openssh-client).";
  s.oneTimeCodeTitle = "Одноразовый код";
  s.oneTimeCodePrompt = "Код из приложения-аутентификатора (6 цифр):";
  s.oneTimeCodeRetryPrompt = "Код не принят (неверный, просроченный или уже использованный). Новый код:";
  s.oneTimeCodeCancelled = "Вход отменён: код не введён.";
  s.gateUsesOneTimeCode = "Вход на этот шлюз выполняется по одноразовому коду из приложения-аутентификатора.";
  s.oneTimeCodeRejected = "Одноразовый код неверен, истёк или уже использован. Проверьте, что на телефоне время устанавливается автоматически.";
  s.oneTimeCodeNoStream = "Вход на этот шлюз выполняется по одноразовому коду, а код открывает только RDP. Pellora Stream работает со шлюзами, вход на которые выполняется по FIDO-ключу.";
  s.authenticatorAppTitle = "Приложение-аутентификатор";
  s.authenticatorAppHint = "Вход на этот шлюз выполняется по одноразовому коду вместо ключа. Отсканируйте QR-код приложением-аутентификатором (Google Authenticator, Microsoft Authenticator, Aegis…) или введите ключ вручную, затем введите код, который покажет приложение.";
  s.appCodePrompt = "Код из приложения:";
  s.appCodeMismatch = "Код не совпал. Проверьте, что на телефоне время устанавливается автоматически, и введите текущий код.";
  s.entryPasswordPrompt = "Пароль входа в Pellora:";
  s.wrongPassword = "Неверный пароль.";
  // The same single %d as the English text, so an int argument fits both.
  s.tooManyAttempts = "Слишком много неверных попыток. Следующая — через %d с.";
  s.lockFileDamaged = "Файл блокировки входа повреждён. Войти можно только через сброс: выберите «Сбросить…» в окне блокировки Pellora (сохранённые пароли будут стёрты).";
  s.entryKeyPrompt = "Вход в Pellora: подтвердите FIDO2-ключом.";
  s.lockNoneNotice = "Блокировка входа: нет.";
  s.lockPasswordNotice = "Блокировка входа: мастер-пароль. Сохранённые пароли зашифрованы им.";
  // The same single %s as the English text.
  s.lockKeyNotice = "Блокировка входа: FIDO2-ключ (%s). Ключ не шифрует сохранённые пароли.";
  s.currentPasswordPrompt = "Текущий пароль входа:";
  s.newPasswordPrompt = "Новый пароль входа:";
  s.onceMorePrompt = "Ещё раз:";
  s.passwordTooShort = "Пароль слишком короткий: нужно не меньше 4 символов.";
  s.passwordsDiffer = "Пароли не совпадают.";
  s.masterPasswordSetNotice = "Мастер-пароль установлен. Сохранённые пароли зашифрованы им. Забытый пароль восстановить нельзя: останется только сброс, а он их сотрёт.";
  s.passwordChangedNotice = "Пароль входа изменён.";
  s.keyBoundNotice = "Ключ привязан: программа открывается FIDO2-ключом с проверкой его владельца (PIN-код).";
  s.keyMustVerifyUser = "Ключ должен проверять владельца: установите на нём PIN-код (или используйте ключ со сканером отпечатка пальца).";
  s.lockOffNotice = "Блокировка входа снята.";
  s.failedTitle = "Не получилось";
  s.keyringLaterNotice = "Связка ключей сейчас недоступна: пароли, сохранённые в ней раньше, будут зашифрованы при первом входе в настольную программу.";
  s.resetWarning = "Сброс снимает блокировку входа и стирает всё, что она защищала: сохранённые пароли сессий, пароли консоли, API-ключ ассистента и его переписку. Сессии, команды и настройки останутся.";
  s.typeYesPrompt = "Введите yes, чтобы продолжить:";
  s.lockResetNotice = "Блокировка входа сброшена; сохранённые пароли стёрты.";
  s.keyringUnreachable = "Связка ключей недоступна: её записи не удалены (те, что зашифрованы мастер-паролем, теперь ничем не открыть).";
  s.entryLockTitle = "Блокировка входа";
  s.entryLockExplanation = "Пароль служит мастер-паролем: им шифруются сохранённые пароли сессий и консоли, и без него их не прочтёт ни человек, ни другая программа. FIDO2-ключ только защищает вход: он не шифрует сохранённые пароли. Забытый пароль восстановить нельзя.";
  s.setPasswordLabel = "Задать пароль…";
  s.changePasswordLabel = "Сменить пароль…";
  s.bindKeyLabel = "Привязать FIDO2-ключ…";
  s.takeLockOffLabel = "Снять блокировку";
  s.forgotLockHint = "Забыли пароль или потеряли ключ — выберите «Сбросить…» в окне блокировки Pellora (сохранённые пароли будут стёрты).";
  s.passwordNeedsMasterKey = "Пароль зашифрован мастер-паролем, который в этом запуске не вводили.";
  // The last assignment matches the last row of g_fields, so both lists end on the same member.
  s.keyringLockedNotice = "Связка ключей заблокирована: сохранённые пароли нельзя ни прочитать, ни сохранить, пока её не разблокируют.";
}

// The Russian form of a count of minutes or hours ("1 минуту", "2 минуты",
// "5 минут"); the accusative fits "... назад".
const char* RussianUnit(long long n, bool hours) {
  // In RelativeAge n is 1..59 for minutes and 1..23 for hours, so mod100 equals n there. A
  // negative n would give negative remainders and fall through to the last form.
  const long long mod10 = n % 10;
  const long long mod100 = n % 100;
  // The singular form covers 1, 21, 31 and so on, but not 11, whose mod100 of 11 sends it on to
  // "минут".
  if (mod10 == 1 && mod100 != 11) return hours ? "час" : "минуту";
  // The few-form covers 2..4, 22..24 and so on. 12..14 fall in the 10..19 range and get "минут",
  // as do 5..20.
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 10 || mod100 > 19)) return hours ? "часа" : "минуты";
  return hours ? "часов" : "минут";
}

}  // namespace

// The program's own variable comes first, then the standard locale variables in their usual order
// of precedence. The results are string literals, valid for the whole run.
const char* LanguageFromEnvironment() {
  static constexpr const char* kVariables[] = {"PELLORA_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // An unset or empty variable is passed over, so LANG="" does not stop the search.
    if (value == nullptr || value[0] == '\0') continue;
    // Only the first non-empty variable counts, whatever the later ones say.
    return (value[0] == 'r' && value[1] == 'u') ? "ru" : "en";
  }
  return "en";
}

// Only exactly "ru" picks Russian, so "RU" or "ru_RU" get English. lang points at a literal and
// needs no storage of its own.
Strings MakeStrings(std::string_view lang) {
  Strings s;
  if (lang == "ru") {
    s.lang = "ru";
    FillRussian(s);
  } else {
    s.lang = "en";
    FillEnglish(s);
  }
  return s;
}

// The table is built on the first call only; C++ runs a function-local static's initializer once,
// even with concurrent callers. Later changes to the environment do not switch the language for
// the rest of the run.
const Strings& Tr() {
  // An exception while building (memory exhausted) leaves the static
  // unbuilt, so the next call tries again.
  static const Strings table = MakeStrings(LanguageFromEnvironment());
  return table;
}

// A view over the constexpr array, 133 entries, valid for the program's whole lifetime.
std::span<const MessageField> MessageFields() { return g_fields; }

std::string RelativeAge(long long unixSeconds) {
  // The current time in seconds since the epoch is the reference point.
  return RelativeAge(unixSeconds, static_cast<long long>(std::time(nullptr)));
}

// The explicit now lets a fixed clock be used. The language comes from Tr(), whose lang is "ru" or
// "en", so its first letter is enough to tell them apart.
std::string RelativeAge(long long unixSeconds, long long now) {
  const bool russian = Tr().lang[0] == 'r';
  // Far-apart times would overflow the subtraction; anything that far back
  // is shown as a date anyway, and anything that far ahead as "just now".
  long long d;
  // The builtin returns true when now - unixSeconds does not fit. A moment far ahead then gets -1,
  // which becomes "just now", and one far back gets 172800, which reaches the date branch. For
  // example, with now = 0 and unixSeconds = LLONG_MIN, d becomes 172800.
  if (__builtin_sub_overflow(now, unixSeconds, &d)) d = unixSeconds > now ? -1 : 172800;
  // 64 bytes is ample: the longest relative text, such as "59 минут назад", takes under 30 bytes
  // even with two-byte Cyrillic letters.
  char buf[64];
  // Every negative d, meaning a moment in the future, also lands here.
  if (d <= 59) return russian ? "только что" : "just now";
  if (d < 3600) {
    // Minutes are truncated. For example, d = 150 gives n = 2, which reads "2 min ago" or "2
    // минуты назад", and d = 3599 gives 59.
    const long long n = d / 60;
    if (russian) std::snprintf(buf, sizeof buf, "%lld %s назад", n, RussianUnit(n, false));
    else std::snprintf(buf, sizeof buf, "%lld min ago", n);
    return buf;
  }
  if (d < 86400) {
    // d = 3600 gives 1 hour and d = 86399 gives 23. Hours are truncated the same way.
    const long long n = d / 3600;
    if (russian) std::snprintf(buf, sizeof buf, "%lld %s назад", n, RussianUnit(n, true));
    else std::snprintf(buf, sizeof buf, "%lld h ago", n);
    return buf;
  }
  // "Yesterday" means 24 to 48 hours back, counted in seconds, not the previous calendar day.
  if (d < 172800) return russian ? "вчера" : "yesterday";
  // From 48 hours back on, the output is the local calendar date of the moment itself, shown as
  // two-digit day, two-digit month and the year, separated by dots.
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // A moment that the local time conversion cannot represent gives an empty text instead of a
  // date.
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  // strftime returns 0 when the output does not fit the buffer, and the result is then empty as
  // well.
  if (std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm) == 0) return std::string();
  return buf;
}

}  // namespace pl::lxc

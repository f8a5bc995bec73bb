// The pages' one message table, in English and Russian, and the formatting
// of numbers, dates and durations for the chosen language (Intl).
//
// A message is a whole sentence per language with named places ({name});
// values are put into those places, never glued to other messages, so each
// language keeps its own word order. A message with plural forms is an
// object keyed by the Intl.PluralRules categories of its language and is
// chosen by the value "n".
//
//   I18n.t(key, values)  -> text (always use textContent with it)
//   I18n.apply(root)     -> fills data-i18n, data-i18n-placeholder,
//                           data-i18n-title and data-i18n-aria-label
"use strict";
(function () {
  const MESSAGES = {
    en: {
      appName: "Pellora",
      // main page
      tabDesktops: "Desktops",
      tabConsoles: "SSH consoles",
      tabHelp: "Remote help",
      findPlaceholder: "Find",
      findLabel: "Find sessions and clients",
      settingsTitle: "Settings",
      aboutTitle: "About Pellora",
      addDesktop: "New desktop",
      addConsole: "New console",
      addClient: "New client",
      emptyDesktops: "No desktops yet",
      emptyDesktopsText: "Add a remote desktop to reach it through its gate with your key.",
      emptyConsoles: "No SSH consoles yet",
      emptyConsolesText: "Add a machine to open a terminal on it through its gate.",
      emptyHelp: "No remote-help clients yet",
      emptyHelpText: "Add the people you help, with the nine-digit code of their help session.",
      noMatches: "Nothing found",
      noMatchesText: "No entry on this tab matches “{text}”.",
      countDesktops: { one: "{n} desktop", other: "{n} desktops" },
      countConsoles: { one: "{n} console", other: "{n} consoles" },
      countClients: { one: "{n} client", other: "{n} clients" },
      countFiltered: "{n} of {total} shown",
      unnamed: "Unnamed",
      protoRdp: "RDP",
      protoStream: "Stream",
      protoSsh: "SSH",
      badgeKey: "Key",
      badgeKeyTitle: "Access needs your security key",
      hostPort: "{host}:{port}",
      userAtHost: "{user} @ {host}",
      stateAuthorising: "Waiting for the key",
      stateConnecting: "Connecting",
      stateConnected: "Connected",
      stateFailed: "Failed",
      lastConnected: "Last connected {when}",
      neverConnected: "Never connected",
      noVisits: "No visits yet",
      visitsSummary: { one: "{n} visit, last {when}", other: "{n} visits, last {when}" },
      noCode: "No code",
      connect: "Connect",
      openConsole: "Open console",
      helpConnect: "Open help",
      moreActions: "More actions",
      menuConsole: "Open SSH console",
      menuEdit: "Edit…",
      menuEnrol: "Enroll key…",
      menuRename: "Rename",
      menuDuplicate: "Duplicate",
      menuMoveUp: "Move up",
      menuMoveDown: "Move down",
      menuPicture: "Choose picture…",
      menuCapture: "Use screen picture",
      menuClearPicture: "Remove picture",
      menuDelete: "Delete…",
      menuHistory: "Visit history…",
      renameLabel: "New name",
      copyLabel: "{label} (copy)",
      deleteSessionConfirm: "Delete “{name}”? Its saved password is removed too.",
      deleteClientConfirm: "Delete “{name}” and the history of visits?",
      delete: "Delete",
      deleted: "“{name}” was deleted.",
      pickPictureTitle: "Choose a picture for the tile",
      editSessionTitle: "Edit session",
      newSessionTitle: "New session",
      editClientTitle: "Edit client",
      newClientTitle: "New client",
      keyTitle: "Enroll a key",
      historyTitle: "Visit history",
      helpLive: "Connected with {name}.",
      helpRefused: "{name} refused the session.",
      helpRefusedReason: "{name} refused the session: {reason}",
      helpRecorded: "The session with {name} was recorded ({duration}).",
      // shared words
      cancel: "Cancel",
      close: "Close",
      save: "Save",
      ok: "OK",
      quit: "Quit",
      copy: "Copy",
      copied: "Copied",
      browse: "Browse…",
      // durations and times
      durSeconds: "{s} s",
      durMinutes: "{m} min {s} s",
      durHours: "{h} h {m} min",
      justNow: "just now",
      // dialogs
      unknownDialog: "This window cannot be shown.",
      lockTitle: "Pellora is locked",
      lockPasswordIntro: "Enter the master password to open Pellora.",
      lockKeyIntro: "Unlock with your security key “{label}”.",
      lockKeyIntroNoLabel: "Unlock with your security key.",
      lockDamaged: "The lock file is damaged. Resetting removes the lock and every saved password.",
      lockPassword: "Master password",
      unlock: "Unlock",
      useKey: "Use key",
      reset: "Reset…",
      resetConfirm: "Reset removes the lock and every saved password. The sessions themselves stay.",
      resetNow: "Reset the lock",
      wrongPassword: "Wrong password.",
      waitCountdown: "Too many attempts. Try again in {time}.",
      notSet: "No master password is set.",
      touchKey: "Touch your security key…",
      keyCancelled: "Cancelled.",
      keyFailed: "The key did not unlock Pellora.",
      resetFailed: "The lock could not be reset.",
      resetKeyringLeft: "The lock was reset, but the keyring could not be reached: saved passwords stay in it.",
      promptTitle: "Pellora",
      showSecret: "Show",
      hideSecret: "Hide",
      totpScan: "Scan this code with the app",
      totpSecret: "Or type the key by hand",
      totpCode: "Code from the app",
      qrFailed: "The QR code could not be drawn; type the key by hand.",
      // session editor
      sectionGeneral: "General",
      sectionGate: "Gate",
      sectionScreen: "Screen and devices",
      sectionSsh: "SSH",
      sectionStream: "Stream",
      sectionNotes: "Notes",
      fieldLabel: "Name",
      fieldLabelHint: "Shown on the tile",
      fieldHost: "Address",
      fieldHostHint: "Name or IP address of the target",
      fieldProtocol: "Connection",
      protocolRdp: "Remote desktop (RDP)",
      protocolStream: "Pellora Stream",
      protocolConsole: "SSH console",
      fieldRdpPort: "RDP port",
      fieldSshPort: "SSH port",
      fieldUser: "User name",
      fieldDomain: "Domain",
      fieldPassword: "Password",
      passwordKeep: "Saved. Type a new one to replace it.",
      passwordNone: "Not saved. FreeRDP asks when you connect.",
      passwordNoKeyring: "No keyring is available: the password cannot be saved.",
      clearPassword: "Forget the saved password",
      fieldFido: "Access needs my security key (through the gate)",
      fieldGateHost: "Gate address",
      fieldGateHostHint: "Empty: the target's address",
      fieldGatePort: "Gate port",
      fieldThumbprint: "Certificate thumbprint",
      fieldThumbprintHint: "64 hex characters, printed by “pellora-gate code”. Empty: taken at the first enrolment.",
      fieldAutoUpdateGate: "Update the gate automatically",
      checkGate: "Check gate",
      gateChecking: "Asking the gate…",
      gateOk: "{machine} answered: {keys}, access for {grant}.",
      gateKeys: { one: "{n} key enrolled", other: "{n} keys enrolled" },
      gateFailed: "The gate did not answer: {error}",
      fieldFullscreen: "Full screen",
      fieldAllMonitors: "Use all monitors",
      fieldWidth: "Width",
      fieldHeight: "Height",
      fieldSound: "Play remote sound",
      fieldMicrophone: "Microphone",
      fieldClipboard: "Clipboard",
      fieldDrives: "Home folder as a drive",
      fieldPrinters: "Printers",
      fieldSmartcards: "Smart cards",
      fieldSshKey: "Identity file",
      fieldSshArgs: "Extra SSH arguments",
      fieldBias: "Quality ↔ speed",
      fieldStreamAuto: "Adjust quality automatically",
      fieldStreamAudio: "Sound",
      fieldStreamMic: "Microphone",
      fieldCaptureMouse: "Capture the mouse",
      fieldNotes: "Notes",
      errorHost: "Enter the address of the target.",
      errorPort: "A port is a number from 1 to 65535.",
      errorThumbprint: "A thumbprint is 64 hex characters.",
      errorSize: "Width and height are numbers from 200 to 16384.",
      saved: "Saved.",
      // key enrolment
      keyIntro: "The gate of “{name}” prints an enrolment code (valid for 15 minutes). Enter it, then touch your key when it blinks.",
      keyCode: "Enrolment code",
      keyName: "Name of the key",
      keyNameHint: "Helps you tell your keys apart at the gate",
      keyThumbprint: "Gate certificate thumbprint (optional)",
      keyEnrol: "Enroll",
      keyWorking: "Enrolling… follow the prompts and touch your key.",
      keyNoFido: "No FIDO2 library is available: {detail}",
      keyNoSession: "The session was not found.",
      errorCode: "Enter the enrolment code from the gate.",
      keyDefaultName: "{user} on {machine}",
      // settings
      settingsLanguage: "Language",
      languageAuto: "As the system ({lang})",
      languageEn: "English",
      languageRu: "Русский",
      settingsAutoUpdate: "Check for updates automatically",
      settingsTessant: "Remote-help service",
      settingsTessantHint: "An https address. Empty: the built-in service.",
      errorTessant: "Use an https address (http only for this computer: 127.0.0.1, localhost, [::1]).",
      settingsDataDir: "Data folder",
      settingsLock: "Entry lock",
      lockNone: "Pellora opens without a password.",
      lockIsPassword: "A master password protects Pellora and its saved passwords.",
      lockIsKey: "The security key “{label}” opens Pellora.",
      lockIsDamaged: "The lock file is damaged.",
      // about
      aboutVersion: "Version {version}",
      aboutSystem: "{system}",
      aboutText: "Remote desktops and consoles through gates that open only for your key.",
      checkUpdates: "Check for updates",
      updateChecking: "Checking…",
      updateLatest: "You have the latest version.",
      updateAvailable: "Version {latest} is available.",
      updateFailed: "The check failed: {error}",
      download: "Download",
      // history
      historyEmpty: "No visits yet.",
      historyIntro: "{name} · {code}",
      historySummary: { one: "{n} visit, {total} in all", other: "{n} visits, {total} in all" },
      colStart: "Started",
      colLength: "Length",
      colCode: "Code",
      colEnd: "Ended",
      endEnded: "Ended",
      endClosed: "Window closed",
      endError: "Error",
      // help client editor
      fieldClientName: "Name",
      fieldClientCode: "Help code",
      fieldClientCodeHint: "Nine digits, as the person sees them in the help app",
      errorClientCode: "The code must be nine digits.",
    },
    ru: {
      appName: "Pellora",
      tabDesktops: "Рабочие столы",
      tabConsoles: "SSH-консоли",
      tabHelp: "Удалённая помощь",
      findPlaceholder: "Поиск",
      findLabel: "Поиск сеансов и клиентов",
      settingsTitle: "Настройки",
      aboutTitle: "О программе Pellora",
      addDesktop: "Новый рабочий стол",
      addConsole: "Новая консоль",
      addClient: "Новый клиент",
      emptyDesktops: "Рабочих столов пока нет",
      emptyDesktopsText: "Добавьте удалённый рабочий стол, чтобы входить на него через шлюз со своим ключом.",
      emptyConsoles: "SSH-консолей пока нет",
      emptyConsolesText: "Добавьте машину, чтобы открывать на ней терминал через шлюз.",
      emptyHelp: "Клиентов удалённой помощи пока нет",
      emptyHelpText: "Добавьте тех, кому помогаете, с девятизначным кодом их сеанса помощи.",
      noMatches: "Ничего не найдено",
      noMatchesText: "На этой вкладке нет записей, подходящих под «{text}».",
      countDesktops: { one: "{n} рабочий стол", few: "{n} рабочих стола", many: "{n} рабочих столов", other: "{n} рабочего стола" },
      countConsoles: { one: "{n} консоль", few: "{n} консоли", many: "{n} консолей", other: "{n} консоли" },
      countClients: { one: "{n} клиент", few: "{n} клиента", many: "{n} клиентов", other: "{n} клиента" },
      countFiltered: "Показано {n} из {total}",
      unnamed: "Без имени",
      protoRdp: "RDP",
      protoStream: "Stream",
      protoSsh: "SSH",
      badgeKey: "Ключ",
      badgeKeyTitle: "Для доступа нужен ваш ключ безопасности",
      hostPort: "{host}:{port}",
      userAtHost: "{user} @ {host}",
      stateAuthorising: "Ждём ключ",
      stateConnecting: "Подключение",
      stateConnected: "Подключено",
      stateFailed: "Ошибка",
      lastConnected: "Последнее подключение: {when}",
      neverConnected: "Ещё не подключались",
      noVisits: "Визитов пока нет",
      visitsSummary: { one: "{n} визит, последний {when}", few: "{n} визита, последний {when}", many: "{n} визитов, последний {when}", other: "{n} визита, последний {when}" },
      noCode: "Нет кода",
      connect: "Подключить",
      openConsole: "Открыть консоль",
      helpConnect: "Открыть помощь",
      moreActions: "Другие действия",
      menuConsole: "Открыть SSH-консоль",
      menuEdit: "Изменить…",
      menuEnrol: "Зарегистрировать ключ…",
      menuRename: "Переименовать",
      menuDuplicate: "Дублировать",
      menuMoveUp: "Переместить выше",
      menuMoveDown: "Переместить ниже",
      menuPicture: "Выбрать картинку…",
      menuCapture: "Снимок экрана на плитку",
      menuClearPicture: "Убрать картинку",
      menuDelete: "Удалить…",
      menuHistory: "История визитов…",
      renameLabel: "Новое имя",
      copyLabel: "{label} (копия)",
      deleteSessionConfirm: "Удалить «{name}»? Сохранённый пароль тоже будет удалён.",
      deleteClientConfirm: "Удалить «{name}» и историю визитов?",
      delete: "Удалить",
      deleted: "«{name}» удалён.",
      pickPictureTitle: "Выберите картинку для плитки",
      editSessionTitle: "Изменить сеанс",
      newSessionTitle: "Новый сеанс",
      editClientTitle: "Изменить клиента",
      newClientTitle: "Новый клиент",
      keyTitle: "Регистрация ключа",
      historyTitle: "История визитов",
      helpLive: "Соединение с {name} установлено.",
      helpRefused: "{name}: сеанс отклонён.",
      helpRefusedReason: "{name}: сеанс отклонён ({reason})",
      helpRecorded: "Сеанс с {name} записан ({duration}).",
      cancel: "Отмена",
      close: "Закрыть",
      save: "Сохранить",
      ok: "OK",
      quit: "Выйти",
      copy: "Копировать",
      copied: "Скопировано",
      browse: "Выбрать…",
      durSeconds: "{s} с",
      durMinutes: "{m} мин {s} с",
      durHours: "{h} ч {m} мин",
      justNow: "только что",
      unknownDialog: "Это окно не может быть показано.",
      lockTitle: "Pellora заблокирована",
      lockPasswordIntro: "Введите мастер-пароль, чтобы открыть Pellora.",
      lockKeyIntro: "Разблокируйте ключом безопасности «{label}».",
      lockKeyIntroNoLabel: "Разблокируйте ключом безопасности.",
      lockDamaged: "Файл блокировки повреждён. Сброс снимает блокировку и удаляет все сохранённые пароли.",
      lockPassword: "Мастер-пароль",
      unlock: "Разблокировать",
      useKey: "Ключом",
      reset: "Сбросить…",
      resetConfirm: "Сброс снимает блокировку и удаляет все сохранённые пароли. Сами сеансы останутся.",
      resetNow: "Сбросить блокировку",
      wrongPassword: "Неверный пароль.",
      waitCountdown: "Слишком много попыток. Повторите через {time}.",
      notSet: "Мастер-пароль не задан.",
      touchKey: "Коснитесь ключа безопасности…",
      keyCancelled: "Отменено.",
      keyFailed: "Ключ не разблокировал Pellora.",
      resetFailed: "Не удалось сбросить блокировку.",
      resetKeyringLeft: "Блокировка сброшена, но связка ключей недоступна: сохранённые пароли остались в ней.",
      promptTitle: "Pellora",
      showSecret: "Показать",
      hideSecret: "Скрыть",
      totpScan: "Отсканируйте этот код приложением",
      totpSecret: "Или введите ключ вручную",
      totpCode: "Код из приложения",
      qrFailed: "Не удалось нарисовать QR-код; введите ключ вручную.",
      sectionGeneral: "Основное",
      sectionGate: "Шлюз",
      sectionScreen: "Экран и устройства",
      sectionSsh: "SSH",
      sectionStream: "Трансляция",
      sectionNotes: "Заметки",
      fieldLabel: "Имя",
      fieldLabelHint: "Показывается на плитке",
      fieldHost: "Адрес",
      fieldHostHint: "Имя или IP-адрес целевой машины",
      fieldProtocol: "Подключение",
      protocolRdp: "Удалённый рабочий стол (RDP)",
      protocolStream: "Pellora Stream",
      protocolConsole: "SSH-консоль",
      fieldRdpPort: "Порт RDP",
      fieldSshPort: "Порт SSH",
      fieldUser: "Имя пользователя",
      fieldDomain: "Домен",
      fieldPassword: "Пароль",
      passwordKeep: "Сохранён. Введите новый, чтобы заменить его.",
      passwordNone: "Не сохранён. FreeRDP спросит его при подключении.",
      passwordNoKeyring: "Связка ключей недоступна: пароль нельзя сохранить.",
      clearPassword: "Забыть сохранённый пароль",
      fieldFido: "Для доступа нужен мой ключ безопасности (через шлюз)",
      fieldGateHost: "Адрес шлюза",
      fieldGateHostHint: "Пусто: адрес целевой машины",
      fieldGatePort: "Порт шлюза",
      fieldThumbprint: "Отпечаток сертификата",
      fieldThumbprintHint: "64 шестнадцатеричных знака из вывода «pellora-gate code». Пусто: берётся при первой регистрации.",
      fieldAutoUpdateGate: "Обновлять шлюз автоматически",
      checkGate: "Проверить шлюз",
      gateChecking: "Запрос к шлюзу…",
      gateOk: "{machine} ответил: {keys}, доступ на {grant}.",
      gateKeys: { one: "{n} ключ зарегистрирован", few: "{n} ключа зарегистрировано", many: "{n} ключей зарегистрировано", other: "{n} ключа зарегистрировано" },
      gateFailed: "Шлюз не ответил: {error}",
      fieldFullscreen: "Во весь экран",
      fieldAllMonitors: "Все мониторы",
      fieldWidth: "Ширина",
      fieldHeight: "Высота",
      fieldSound: "Звук удалённой машины",
      fieldMicrophone: "Микрофон",
      fieldClipboard: "Буфер обмена",
      fieldDrives: "Домашняя папка как диск",
      fieldPrinters: "Принтеры",
      fieldSmartcards: "Смарт-карты",
      fieldSshKey: "Файл ключа",
      fieldSshArgs: "Дополнительные аргументы SSH",
      fieldBias: "Качество ↔ скорость",
      fieldStreamAuto: "Подбирать качество автоматически",
      fieldStreamAudio: "Звук",
      fieldStreamMic: "Микрофон",
      fieldCaptureMouse: "Захватывать мышь",
      fieldNotes: "Заметки",
      errorHost: "Введите адрес целевой машины.",
      errorPort: "Порт — число от 1 до 65535.",
      errorThumbprint: "Отпечаток — 64 шестнадцатеричных знака.",
      errorSize: "Ширина и высота — числа от 200 до 16384.",
      saved: "Сохранено.",
      keyIntro: "Шлюз «{name}» выдаёт код регистрации (действует 15 минут). Введите его и коснитесь ключа, когда он замигает.",
      keyCode: "Код регистрации",
      keyName: "Имя ключа",
      keyNameHint: "Чтобы различать ключи на шлюзе",
      keyThumbprint: "Отпечаток сертификата шлюза (необязательно)",
      keyEnrol: "Зарегистрировать",
      keyWorking: "Регистрация… следуйте подсказкам и коснитесь ключа.",
      keyNoFido: "Библиотека FIDO2 недоступна: {detail}",
      keyNoSession: "Сеанс не найден.",
      errorCode: "Введите код регистрации со шлюза.",
      keyDefaultName: "{user} на {machine}",
      settingsLanguage: "Язык",
      languageAuto: "Как в системе ({lang})",
      languageEn: "English",
      languageRu: "Русский",
      settingsAutoUpdate: "Проверять обновления автоматически",
      settingsTessant: "Служба удалённой помощи",
      settingsTessantHint: "Адрес https. Пусто: встроенная служба.",
      errorTessant: "Нужен адрес https (http — только для этого компьютера: 127.0.0.1, localhost, [::1]).",
      settingsDataDir: "Папка данных",
      settingsLock: "Блокировка входа",
      lockNone: "Pellora открывается без пароля.",
      lockIsPassword: "Мастер-пароль защищает Pellora и сохранённые пароли.",
      lockIsKey: "Pellora открывается ключом безопасности «{label}».",
      lockIsDamaged: "Файл блокировки повреждён.",
      aboutVersion: "Версия {version}",
      aboutSystem: "{system}",
      aboutText: "Удалённые рабочие столы и консоли через шлюзы, которые открываются только вашим ключом.",
      checkUpdates: "Проверить обновления",
      updateChecking: "Проверка…",
      updateLatest: "У вас последняя версия.",
      updateAvailable: "Доступна версия {latest}.",
      updateFailed: "Проверка не удалась: {error}",
      download: "Скачать",
      historyEmpty: "Визитов пока нет.",
      historyIntro: "{name} · {code}",
      historySummary: { one: "{n} визит, всего {total}", few: "{n} визита, всего {total}", many: "{n} визитов, всего {total}", other: "{n} визита, всего {total}" },
      colStart: "Начало",
      colLength: "Длительность",
      colCode: "Код",
      colEnd: "Завершение",
      endEnded: "Завершён",
      endClosed: "Окно закрыто",
      endError: "Ошибка",
      fieldClientName: "Имя",
      fieldClientCode: "Код помощи",
      fieldClientCodeHint: "Девять цифр, как их видит человек в приложении помощи",
      errorClientCode: "Код должен состоять из девяти цифр.",
    },
  };

  let lang = "en";
  const missing = new Set();

  // The pages' language from the setting ("auto", "", or a tag) and the
  // system's first language: Russian for any "ru" tag, English otherwise.
  function pick(setting, systemLanguage) {
    let tag = setting === undefined || setting === null ? "" : String(setting);
    if (tag === "" || tag === "auto") tag = systemLanguage === undefined || systemLanguage === null ? "" : String(systemLanguage);
    return tag.slice(0, 2) === "ru" ? "ru" : "en";
  }

  function setLanguage(code) {
    lang = Object.prototype.hasOwnProperty.call(MESSAGES, code) ? code : "en";
    document.documentElement.lang = lang;
  }

  function number(n) {
    return new Intl.NumberFormat(lang).format(n);
  }

  function lookup(key) {
    const table = MESSAGES[lang];
    if (Object.prototype.hasOwnProperty.call(table, key)) return table[key];
    missing.add(lang + ":" + key);
    if (Object.prototype.hasOwnProperty.call(MESSAGES.en, key)) return MESSAGES.en[key];
    return key;
  }

  function t(key, values) {
    let message = lookup(key);
    const v = values || {};
    if (typeof message === "object") {
      const n = Number(v.n);
      const form = new Intl.PluralRules(lang).select(Number.isFinite(n) ? n : 0);
      message = message[form] !== undefined ? message[form] : message.other;
    }
    return String(message).replace(/\{(\w+)\}/g, function (whole, name) {
      if (!Object.prototype.hasOwnProperty.call(v, name)) return whole;
      const value = v[name];
      return typeof value === "number" ? number(value) : String(value);
    });
  }

  function apply(root) {
    const scope = root || document;
    for (const node of scope.querySelectorAll("[data-i18n]")) node.textContent = t(node.dataset.i18n);
    for (const node of scope.querySelectorAll("[data-i18n-placeholder]")) node.placeholder = t(node.dataset.i18nPlaceholder);
    for (const node of scope.querySelectorAll("[data-i18n-title]")) node.title = t(node.dataset.i18nTitle);
    for (const node of scope.querySelectorAll("[data-i18n-aria-label]")) node.setAttribute("aria-label", t(node.dataset.i18nAriaLabel));
  }

  function toDate(unixSeconds) {
    return new Date(Number(unixSeconds) * 1000);
  }

  function dateTime(unixSeconds) {
    return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(toDate(unixSeconds));
  }

  function date(unixSeconds) {
    return new Intl.DateTimeFormat(lang, { dateStyle: "medium" }).format(toDate(unixSeconds));
  }

  // "5 minutes ago", "yesterday"; a date for anything older than a month.
  function relative(unixSeconds) {
    const seconds = Math.round(Number(unixSeconds) - Date.now() / 1000);
    const ago = -seconds;
    if (!Number.isFinite(ago)) return "";
    if (ago < 45 && ago > -45) return t("justNow");
    const rtf = new Intl.RelativeTimeFormat(lang, { numeric: "auto" });
    if (Math.abs(ago) < 3600) return rtf.format(Math.round(seconds / 60), "minute");
    if (Math.abs(ago) < 86400) return rtf.format(Math.round(seconds / 3600), "hour");
    if (Math.abs(ago) < 30 * 86400) return rtf.format(Math.round(seconds / 86400), "day");
    return date(unixSeconds);
  }

  function duration(totalSeconds) {
    const s = Math.max(0, Math.round(Number(totalSeconds) || 0));
    if (s < 60) return t("durSeconds", { s: s });
    if (s < 3600) return t("durMinutes", { m: Math.floor(s / 60), s: s % 60 });
    return t("durHours", { h: Math.floor(s / 3600), m: Math.floor((s % 3600) / 60) });
  }

  window.I18n = Object.freeze({
    pick: pick,
    setLanguage: setLanguage,
    lang: function () { return lang; },
    t: t,
    apply: apply,
    number: number,
    date: date,
    dateTime: dateTime,
    relative: relative,
    duration: duration,
    // For tests: keys asked for that a language lacks, and the tables' keys.
    missing: function () { return Array.from(missing); },
    keys: function (code) { return Object.keys(MESSAGES[code] || {}); },
  });
})();

// The welcome page: shown in the main window while no account is stored. It
// starts the browser sign-in, follows it through the state document and
// leaves for the studio application once the account is connected.
(function () {
  "use strict";

  var TEXTS = {
    en: {
      lead: "Connect this computer to your account. You sign in in the browser — the application never sees your password.",
      connect: "Connect account",
      again: "Open the browser again",
      waiting: "Finish in the browser — the application is waiting for confirmation.",
      noBrowser: "The browser could not be opened: {reason}",
      errors: {
        not_available: "Connecting the application is not available on this server yet.",
        rejected: "The connection expired or was disconnected. Connect the account again.",
        upgrade_required: "This version of the application is too old. Update it — local data stays.",
        rate_limited: "Too many attempts. Try again in a few minutes.",
        network: "The server could not be reached. Try again.",
        state_mismatch: "The browser came back with a request this application did not start. Start again.",
        keychain: "The credential could not be saved in the system keychain.",
        unexpected: "Something went wrong. Try again."
      }
    },
    pl: {
      lead: "Połącz ten komputer ze swoim kontem. Zalogujesz się w przeglądarce — aplikacja nie widzi Twojego hasła.",
      connect: "Połącz konto",
      again: "Otwórz przeglądarkę jeszcze raz",
      waiting: "Dokończ w przeglądarce — aplikacja czeka na potwierdzenie.",
      noBrowser: "Nie udało się otworzyć przeglądarki: {reason}",
      errors: {
        not_available: "Łączenie aplikacji nie jest jeszcze dostępne na tym serwerze.",
        rejected: "Połączenie wygasło albo zostało odłączone. Połącz konto ponownie.",
        upgrade_required: "Ta wersja aplikacji jest za stara. Zaktualizuj aplikację — dane lokalne zostają.",
        rate_limited: "Za dużo prób. Spróbuj za kilka minut.",
        network: "Brak połączenia z serwerem. Spróbuj ponownie.",
        state_mismatch: "Przeglądarka wróciła z prośbą, której ta aplikacja nie rozpoczęła. Zacznij jeszcze raz.",
        keychain: "Nie udało się zapisać poświadczenia w pęku kluczy systemu.",
        unexpected: "Coś poszło nie tak. Spróbuj ponownie."
      }
    }
  };
  var POLL_MS = 1500;

  var preferences = window.__QUILLARON_PREFERENCES__;
  var locale = preferences && typeof preferences === "object" ? preferences.locale : null;
  var browser = String(navigator.language || "").toLowerCase();
  var polish = locale === "pl" || (locale !== "en" && browser.indexOf("pl") === 0);
  var texts = polish ? TEXTS.pl : TEXTS.en;
  document.documentElement.lang = polish ? "pl" : "en";

  var lead = document.getElementById("lead");
  var note = document.getElementById("note");
  var button = document.getElementById("connect");
  var left = false;
  // Why the last press opened no browser (the system's words), until the next press.
  var openFailure = null;
  lead.textContent = texts.lead;

  function errorText(word) {
    return Object.prototype.hasOwnProperty.call(texts.errors, word) ? texts.errors[word] : texts.errors.unexpected;
  }

  function draw(state) {
    var connecting = !!(state && state.connecting === true);
    var lastError = state && typeof state.lastError === "string" ? state.lastError : null;
    button.textContent = connecting ? texts.again : texts.connect;
    var message = "";
    if (lastError !== null) message = errorText(lastError);
    else if (openFailure !== null) message = texts.noBrowser.replace("{reason}", openFailure);
    else if (connecting) message = texts.waiting;
    note.textContent = message;
    note.hidden = message === "";
    note.setAttribute("data-tone", lastError !== null || openFailure !== null ? "error" : "");
  }

  function readJson(response) {
    return response.text().then(function (text) {
      return JSON.parse(text);
    });
  }

  function refresh() {
    if (left) return Promise.resolve();
    return fetch("/__desktop/state", { cache: "no-store" })
      .then(readJson)
      .then(function (state) {
        if (left) return;
        if (state && state.connected === true) {
          left = true;
          window.location.replace("/");
          return;
        }
        draw(state);
      })
      .catch(function () {});
  }

  button.addEventListener("click", function () {
    button.disabled = true;
    openFailure = null;
    fetch("/__desktop/connect", { method: "POST" })
      .then(readJson)
      .then(
        function (answer) {
          // No browser could be started: the sign-in waits all the same, for
          // a browser opened by hand; the state comes from the next read.
          if (answer && typeof answer.error === "string") {
            openFailure = answer.error;
            return refresh();
          }
          draw(answer);
        },
        function () {
          draw({ connecting: false, lastError: "unexpected" });
        }
      )
      .then(function () {
        button.disabled = false;
      });
  });

  draw(null);
  refresh();
  window.setInterval(refresh, POLL_MS);
  fetch("/__desktop/ready", { method: "POST" }).catch(function () {});
})();

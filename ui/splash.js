// Language and version of the splash. The window's start-up script sets both
// globals before this runs; either may be missing.
(function () {
  var preferences = window.__QUILLARON_PREFERENCES__;
  var locale = preferences && typeof preferences === "object" ? preferences.locale : null;
  var browser = String(navigator.language || "").toLowerCase();
  var polish = locale === "pl" || (locale !== "en" && browser.indexOf("pl") === 0);
  document.documentElement.lang = polish ? "pl" : "en";
  document.getElementById("note").textContent = polish ? "Uruchamianie…" : "Starting…";
  var version = window.__QUILLARON_VERSION__;
  if (typeof version === "string" && version !== "") {
    document.getElementById("version").textContent = "v" + version;
  }
})();

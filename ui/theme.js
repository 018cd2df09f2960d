// The theme of the welcome and settings pages: the chosen theme, else the
// system's. The root's data-theme follows it at once, when the system's
// preference changes, and whenever window.__applyQuillaronTheme is called
// (the settings page calls it after the theme was changed).
(function () {
  var media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  function apply() {
    var preferences = window.__QUILLARON_PREFERENCES__;
    var chosen = preferences && typeof preferences === "object" ? preferences.theme : null;
    var theme = chosen === "light" || chosen === "dark" ? chosen : media && media.matches ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", theme);
  }
  window.__applyQuillaronTheme = apply;
  if (media) {
    if (media.addEventListener) media.addEventListener("change", apply);
    else if (media.addListener) media.addListener(apply);
  }
  apply();
})();

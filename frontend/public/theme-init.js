// Runs before the first paint so the stored theme never flashes; a file of its own because the
// content security policy allows no inline script.
(function () {
  var theme = 'dark';
  try {
    var stored = window.localStorage.getItem('theme');
    if (stored === 'light' || stored === 'dark') theme = stored;
  } catch (e) {}
  document.documentElement.setAttribute('data-theme', theme);
})();

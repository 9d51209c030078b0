// Applies the stored theme before the first paint, so that the page never flashes light.
try {
  if (localStorage.getItem("theme") === "light") document.documentElement.classList.add("light");
} catch (_) {}

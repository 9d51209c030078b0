// The least front end: shows where the data lives once the program answers.
const status = document.getElementById("status");
if (window.__QM__) {
  window.__QM__
    .invoke("get_data_dir", {})
    .then((dir) => { status.textContent = "Quillmarsh Zazerariroza — " + dir; })
    .catch(() => {});
}

// Reads a QR code drawn with Unicode half blocks (one text row per two module rows, as the
// quillmarsh_qr function draws it) from standard input and prints the text it holds.
//   node decode-qr.mjs [--code] < rows.txt
// With --code a second line carries the current code of an otpauth URI (otplib, its algorithm).
import fs from "node:fs";
import jsQR from "jsqr";
import { generate } from "otplib";

const rows = fs.readFileSync(0, "utf8").split("\n").filter((r) => r.length > 0).map((r) => [...r]);
const width = Math.max(...rows.map((r) => r.length));
// Upper half, lower half: whether each is dark.
const halves = { "\u2588": [1, 1], "\u2580": [1, 0], "\u2584": [0, 1], " ": [0, 0] };
const scale = 4, quiet = 4;
const modules = [];
for (const row of rows) {
  const top = [], bottom = [];
  for (let x = 0; x < width; x++) {
    const [t, b] = halves[row[x] ?? " "] ?? (() => { throw new Error(`unexpected character ${row[x]}`); })();
    top.push(t);
    bottom.push(b);
  }
  modules.push(top, bottom);
}
const side = (n) => (n + 2 * quiet) * scale;
const w = side(width), h = side(modules.length);
const pixels = new Uint8ClampedArray(w * h * 4).fill(255);
modules.forEach((line, y) => line.forEach((dark, x) => {
  if (!dark) return;
  for (let dy = 0; dy < scale; dy++) for (let dx = 0; dx < scale; dx++) {
    const at = (((y + quiet) * scale + dy) * w + (x + quiet) * scale + dx) * 4;
    pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
  }
}));
const found = jsQR(pixels, w, h, { inversionAttempts: "attemptBoth" });
if (!found) {
  console.error("no QR code found");
  process.exit(1);
}
console.log(found.data);
if (process.argv.includes("--code")) {
  const uri = new URL(found.data);
  const algorithm = (uri.searchParams.get("algorithm") ?? "SHA1").toLowerCase();
  console.log(await generate({ secret: uri.searchParams.get("secret"), algorithm }));
}

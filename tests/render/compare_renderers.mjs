// Side by side with npm's zpl-renderer-js (an independent offline renderer): per test label,
// the share of dots that agree outside the text fields, and whether each text field's ink
// (as the other renderer draws it) lies inside the box this renderer gives that field.
//   node compare_renderers.mjs NPM_DIR CORPUS_DIR OUT_DIR
// OUT_DIR/NAME/label-1.pgm and .boxes come from zpl-render. Exits 1 when a label falls short.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { decodePng } from "./png_gray.mjs";

const [npmDir, corpusDir, outDir] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(npmDir), "package.json"));
const { ready } = require("zpl-renderer-js");
const { api } = await ready;

const MIN_AGREE = 0.99;
const MIN_TEXT_INSIDE = 0.99;

function readPgm(file) {
  const buf = fs.readFileSync(file);
  const text = buf.toString("latin1", 0, 64);
  const m = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
  return { width: +m[1], height: +m[2], pixels: buf.subarray(m[0].length) };
}

let failed = 0, skipped = 0;
const names = fs.readdirSync(corpusDir).filter((f) => f.endsWith(".zpl")).sort();
for (const name of names) {
  const stem = name.slice(0, -4);
  const ours = readPgm(path.join(outDir, stem, "label-1.pgm"));
  const rows = fs.readFileSync(path.join(outDir, stem, "label-1.boxes"), "utf8")
    .split("\n").filter(Boolean).map((l) => l.split(" "));
  const boxes = rows.filter((r) => r[0] === "text").map((r) => r.slice(1).map(Number));
  const codes = rows.filter((r) => r[0] === "code").map((r) => r.slice(1).map(Number));
  const zpl = fs.readFileSync(path.join(corpusDir, name), "utf8");
  // Commands only one of the two draws make no comparison.
  const unshared = [["^B7", "PDF417 is not drawn here"], ["^BU", "zpl-renderer-js draws no UPC-A"],
                    [":B64:", "zpl-renderer-js reads no :B64: graphics"], ["^GE", "zpl-renderer-js draws no ellipses"]]
    .filter(([cmd]) => zpl.includes(cmd)).map(([, why]) => why);
  if (unshared.length) {
    console.log(`${stem}: not compared: ${unshared.join("; ")}`);
    skipped++;
    continue;
  }
  let png;
  try {
    png = Buffer.from(await api.zplToBase64Async(zpl, ours.width / 8, ours.height / 8, 8), "base64");
  } catch (e) {
    // Not a failure of this renderer: the other one lacks a command (it has no :B64: graphics).
    console.log(`${stem}: not compared, zpl-renderer-js refuses it: ${String(e.message || e).split("\n")[0].slice(0, 100)}`);
    skipped++;
    continue;
  }
  const theirs = decodePng(png);
  // kept beside ours for a look at the differences
  fs.writeFileSync(path.join(outDir, stem, "label-1.other.pgm"),
    Buffer.concat([Buffer.from(`P5\n${theirs.width} ${theirs.height}\n255\n`), theirs.pixels]));
  const w = Math.min(ours.width, theirs.width), h = Math.min(ours.height, theirs.height);
  const inText = new Uint8Array(w * h);
  for (const [bx, by, bw, bh] of boxes)
    for (let y = Math.max(0, by - 2); y < Math.min(h, by + bh + 2); y++)
      for (let x = Math.max(0, bx - 2); x < Math.min(w, bx + bw + 2); x++) inText[y * w + x] = 1;
  const oursInk = (x, y) => ours.pixels[y * ours.width + x] < 128;
  const theirInk = (x, y) => theirs.pixels[y * theirs.width + x] < 128;
  let agree = 0, total = 0;
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      if (inText[y * w + x]) continue;
      total++;
      if (oursInk(x, y) === theirInk(x, y)) agree++;
    }
  // Text: the other renderer's ink around each box, less the lines and codes both draw there.
  let worst = 1, worstBox = null;
  const inBox = (x, y, [bx, by, bw, bh]) => x >= bx && x < bx + bw && y >= by && y < by + bh;
  for (const box of boxes) {
    // The expected box: this renderer's, with room for the other font's widths (8 % of the
    // length, 15 % of the height); ink is looked for half a line further out.
    const tx = Math.max(4, Math.round(box[2] * 0.08)), ty = Math.max(3, Math.round(box[3] * 0.15));
    const [bx, by, bw, bh] = [box[0] - tx, box[1] - ty, box[2] + 2 * tx, box[3] + 2 * ty];
    const others = boxes.filter((b) => b !== box);
    const m = Math.max(4, Math.round(Math.min(bw, bh) / 2));
    let inside = 0, near = 0;
    for (let y = Math.max(0, by - m); y < Math.min(h, by + bh + m); y++)
      for (let x = Math.max(0, bx - m); x < Math.min(w, bx + bw + m); x++) {
        if (!theirInk(x, y)) continue;
        let shared = false;
        for (let dy = -2; dy <= 2 && !shared; dy++)
          for (let dx = -2; dx <= 2 && !shared; dx++) {
            const xx = x + dx, yy = y + dy;
            if (xx >= 0 && yy >= 0 && xx < w && yy < h && !inText[yy * w + xx] && oursInk(xx, yy)) shared = true;
          }
        if (shared || others.some((b) => inBox(x, y, b)) || (codes.some((b) => inBox(x, y, b)) && !inBox(x, y, box))) continue;
        near++;
        if (x >= bx && x < bx + bw && y >= by && y < by + bh) inside++;
      }
    const share = near ? inside / near : 0;
    if (share < worst) {
      worst = share;
      worstBox = [bx, by, bw, bh];
    }
  }
  const share = agree / total;
  const ok = share >= MIN_AGREE && worst >= MIN_TEXT_INSIDE && theirs.width === ours.width;
  if (!ok) failed++;
  console.log(`${stem}: ${(share * 100).toFixed(2)} % of ${total} dots outside text agree; ` +
    `${boxes.length} text fields, least ink inside its box ${(worst * 100).toFixed(1)} %` +
    (worst < MIN_TEXT_INSIDE ? ` (box ${worstBox})` : "") + (ok ? "" : "  FAILED"));
}
console.log(`${names.length - failed - skipped} passed, ${failed} failed, ${skipped} skipped`);
process.exit(failed ? 1 : 0);

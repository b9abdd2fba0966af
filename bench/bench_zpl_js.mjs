// The independent renderer's side of bench_preview: npm's zpl-renderer-js on the same labels,
// warm (after its WebAssembly module has loaded); one line per label, "NAME ms ms ms...".
//   node bench_zpl_js.mjs NPM_DIR RUNS FILE...
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [npmDir, runs, ...files] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(npmDir), "package.json"));
const t0 = performance.now();
const { ready } = require("zpl-renderer-js");
const { api } = await ready;
console.log(`load ${(performance.now() - t0).toFixed(1)}`);
for (const file of files) {
  const zpl = fs.readFileSync(file, "utf8");
  const times = [];
  for (let i = 0; i < Number(runs); i++) {
    const t = performance.now();
    try {
      await api.zplToBase64Async(zpl, 100, 150, 8);
    } catch {
      times.length = 0;
      break;
    }
    times.push(performance.now() - t);
  }
  console.log(`${path.basename(file)} ${times.map((t) => t.toFixed(2)).join(" ")}`);
}
process.exit(0);

// Decodes the PNG files zpl-renderer-js writes (8-bit grayscale or RGB(A), not interlaced) to
// one byte per dot, with node's zlib only.
import zlib from "node:zlib";

export function decodePng(buf) {
  let pos = 8, width = 0, height = 0, colorType = 0, depth = 8;
  const idat = [];
  let palette = null;
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString("ascii", pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      depth = data[8];
      colorType = data[9];
    } else if (type === "PLTE") palette = data;
    else if (type === "IDAT") idat.push(data);
    else if (type === "IEND") break;
    pos += 12 + len;
  }
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colorType];
  const bpp = Math.max(1, (channels * depth) / 8);
  const stride = Math.ceil((width * channels * depth) / 8);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const out = Buffer.alloc(width * height);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      let p = 0;
      if (f === 1) p = a;
      else if (f === 2) p = b;
      else if (f === 3) p = (a + b) >> 1;
      else if (f === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + p) & 255;
    }
    for (let x = 0; x < width; x++) {
      let g;
      if (depth < 8) {
        const bit = x * depth;
        const v = (line[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
        g = colorType === 3 ? palette[v * 3] : Math.round((v * 255) / ((1 << depth) - 1));
      } else if (colorType === 3) g = palette[line[x] * 3];
      else if (channels >= 3) g = (line[x * channels] + line[x * channels + 1] + line[x * channels + 2]) / 3;
      else g = line[x * channels];
      if (channels === 4 && line[x * 4 + 3] < 128) g = 255;  // transparent: paper
      if (channels === 2 && line[x * 2 + 1] < 128) g = 255;
      out[y * width + x] = g;
    }
    prev = line;
  }
  return { width, height, pixels: out };
}

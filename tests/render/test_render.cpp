// The label renderer: every barcode of the test labels read back by independent readers, the
// graphic encodings, text placement, the sizes and the bounds against hostile input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "render/graphics.h"
#include "render/text.h"
#include "render/zpl.h"
#include "tests/render/render_readers.h"

namespace fs = std::filesystem;
using render_test::DmtxRead;
using render_test::WritePgm;
using render_test::ZbarRead;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("render-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

zpl::RenderedLabel RenderOne(const std::string& zpl, const zpl::RenderOptions& o = {}) {
  zpl::Document d(zpl);
  EXPECT_EQ(d.LabelCount(), 1);
  return d.Render(0, o);
}

struct InkBox {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  long count = 0;
};

InkBox Ink(const zpl::Raster& r, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
  if (x1 < 0) x1 = r.width;
  if (y1 < 0) y1 = r.height;
  InkBox b;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (r.Black(x, y)) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
        ++b.count;
      }
  return b;
}

std::vector<std::string> Expected(const fs::path& p, bool datamatrix) {
  std::vector<std::string> out;
  for (const std::string& l : render_test::Lines(ReadFile(p)))
    if ((l.rfind("DataMatrix:", 0) == 0) == datamatrix) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Every barcode of every test label decodes to its field data exactly, and nothing else is found.
TEST(RenderCorpus, EveryBarcodeDecodes) {
  TempDir tmp;
  int labels = 0;
  for (const auto& e : fs::directory_iterator(RENDER_CORPUS_DIR)) {
    if (e.path().extension() != ".zpl") continue;
    SCOPED_TRACE(e.path().filename().string());
    zpl::Document doc(ReadFile(e.path()));
    ASSERT_EQ(doc.LabelCount(), 1);
    zpl::RenderedLabel l = doc.Render(0);
    ASSERT_FALSE(l.stopped);
    fs::path pgm = tmp.path / (e.path().stem().string() + ".pgm");
    WritePgm(l.image, pgm);
    fs::path expect = e.path();
    expect.replace_extension(".expect");
    EXPECT_EQ(ZbarRead(pgm), Expected(expect, false));
    auto dm = Expected(expect, true);
    if (!dm.empty()) {
      EXPECT_EQ(DmtxRead(pgm, static_cast<int>(dm.size())), dm);
    }
    ++labels;
  }
  EXPECT_GE(labels, 5);
}

// The encoders across their modes and sizes: Code 128 subsets and invocation codes, Code 39's
// check digit, QR versions with several blocks at each level, Data Matrix with several regions
// and interleaved blocks.
TEST(RenderBarcodes, EncodersReadBack) {
  std::string long_text;
  for (int i = 0; long_text.size() < 600; ++i) long_text += "Pedido " + std::to_string(i * 7919) + "; ";
  long_text.resize(600);
  struct Case {
    std::string field;  // between ^FO and ^FS
    std::string expect;
  } cases[] = {
      {"^BY2^BCN,80,N,N,N,N^FD>;1234567890>6AB^FS", "CODE-128:1234567890AB"},
      {"^BY2^BCN,80,N,N,N,N^FD>:abc>5123456^FS", "CODE-128:abc123456"},
      {"^BY2^BCN,80,N,N,N,N^FDhello world^FS", "CODE-128:hello world"},
      {"^BY2^BCN,80,N,N,N,A^FDX12345678Y9^FS", "CODE-128:X12345678Y9"},
      {"^BY2^BCN,80,N,N,N,A^FD2^FS", "CODE-128:2"},
      {"^BY2^BCN,80,N,N,N,N^FD>;12345^FS", "CODE-128:12345"},
      {"^BY2,2.5^B3N,Y,80,N,N^FDABC-123^FS", "CODE-39:ABC-123W"},
      {"^BY2^BEN,80,N,N^FD400638133393^FS", "EAN-13:4006381333931"},
      {"^BY2^B2N,80,N,N,Y^FD1234567^FS", "I2/5:12345670"},
      {"^BQN,2,3^FDLA,x^FS", "QR-Code:x"},
      {"^BQN,2,3^FDHA,Rua dos Andradas, 1234 - Porto Alegre^FS", "QR-Code:Rua dos Andradas, 1234 - Porto Alegre"},
      {"^BQN,2,2^FDMA," + long_text.substr(0, 300) + "^FS", "QR-Code:" + long_text.substr(0, 300)},
      {"^BQN,2,2^FDQA," + long_text + "^FS", "QR-Code:" + long_text},
      {"^BQN,2,2,Q,3^FDLA," + long_text + "^FS", "QR-Code:" + long_text},
      {"^BXN,6,200^FD12^FS", "DataMatrix:12"},
      {"^BXN,6,200^FDML-2000004567891234^FS", "DataMatrix:ML-2000004567891234"},
      {"^BXN,4,200^FD" + long_text.substr(0, 100) + "^FS", "DataMatrix:" + long_text.substr(0, 100)},
      {"^BXN,3,200^FD" + long_text.substr(0, 250) + "^FS", "DataMatrix:" + long_text.substr(0, 250)},
      {"^BXN,3,200^FD" + std::string(400, '7') + "^FS", "DataMatrix:" + std::string(400, '7')},
  };
  TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.substr(0, 60));
    zpl::RenderedLabel l = RenderOne("^XA^PW900^LL900^FO40,40" + c.field + "^XZ");
    EXPECT_TRUE(l.skipped.empty()) << l.skipped.front();
    fs::path pgm = tmp.path / ("c" + std::to_string(n++) + ".pgm");
    WritePgm(l.image, pgm);
    std::vector<std::string> got = c.expect.rfind("DataMatrix:", 0) == 0 ? DmtxRead(pgm, 1) : ZbarRead(pgm);
    EXPECT_EQ(got, std::vector<std::string>{c.expect});
  }
}

// The same logo in the four ASCII encodings draws the same dots; a damaged CRC draws nothing
// and says so.
TEST(RenderGraphics, EncodingsAgreeAndCrcIsChecked) {
  fs::path dir = RENDER_CORPUS_DIR;
  struct Logo {
    const char* file;
    int x, y;
  } logos[] = {{"shopee-hex.zpl", 40, 40}, {"shopee-compressed.zpl", 40, 40},
               {"mercadolivre-b64.zpl", 30, 30}, {"mercadolivre-z64.zpl", 30, 30}};
  std::vector<std::vector<std::uint8_t>> seen;
  for (const Logo& g : logos) {
    SCOPED_TRACE(g.file);
    zpl::RenderedLabel l = RenderOne(ReadFile(dir / g.file));
    EXPECT_TRUE(l.skipped.empty());
    std::vector<std::uint8_t> dots;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 96; ++x) dots.push_back(l.image.Black(g.x + x, g.y + y));
    EXPECT_GT(std::count(dots.begin(), dots.end(), 1), 500);
    seen.push_back(dots);
  }
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[0]) << logos[i].file;

  std::string z64 = ReadFile(dir / "mercadolivre-z64.zpl");
  std::size_t at = z64.find(":Z64:") + 10;
  z64[at] = z64[at] == 'A' ? 'B' : 'A';
  zpl::RenderedLabel bad = RenderOne(z64);
  EXPECT_EQ(Ink(bad.image, 30, 30, 126, 78).count, 0);
  ASSERT_FALSE(bad.skipped.empty());
  EXPECT_EQ(bad.skipped[0], "^GF: CRC does not match");
}

// Text ink stays in the box its ^A sizes and origin give, in each orientation, and ^FB wraps.
TEST(RenderText, InkInsideItsBox) {
  std::u32string hello = U"HELLO";
  int adv = zpl::TextAdvance(hello, 40, 40);
  ASSERT_GT(adv, 60);
  struct Case {
    std::string field;
    int x0, y0, x1, y1;  // the box ink must fill, inclusive
  } cases[] = {
      {"^FO100,100^A0N,40,40^FDHELLO^FS", 100, 100, 100 + adv, 150},
      {"^FO100,100^A0R,40,40^FDHELLO^FS", 100, 100, 150, 100 + adv},
      {"^FO100,100^A0I,40,40^FDHELLO^FS", 100, 100, 100 + adv, 150},
      {"^FT100,140^A0N,40,40^FDHELLO^FS", 100, 100, 100 + adv, 150},
      {"^FO100,100^CF0,40^FDHELLO^FS", 100, 100, 100 + adv, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    zpl::RenderedLabel l = RenderOne("^XA" + c.field + "^XZ");
    InkBox b = Ink(l.image);
    ASSERT_GT(b.count, 200);
    EXPECT_GE(b.x0, c.x0);
    EXPECT_GE(b.y0, c.y0);
    EXPECT_LE(b.x1, c.x1);
    EXPECT_LE(b.y1, c.y1);
    // and fills most of it: capitals from near the top to the baseline
    EXPECT_GT(std::max(b.x1 - b.x0, b.y1 - b.y0), std::max(c.x1 - c.x0, c.y1 - c.y0) * 7 / 10);
    EXPECT_GT(std::min(b.x1 - b.x0, b.y1 - b.y0), std::min(c.x1 - c.x0, c.y1 - c.y0) * 4 / 10);
  }
  // ^FB: three lines of at most 200 dots, centred
  zpl::RenderedLabel l = RenderOne("^XA^FO100,100^A0N,30,30^FB200,3,10,C^FDum dois tres quatro cinco seis sete oito^FS^XZ");
  InkBox b = Ink(l.image);
  EXPECT_GE(b.x0, 100);
  EXPECT_LE(b.x1, 300);
  EXPECT_GT(b.y1 - 100, 2 * 40);   // a third line
  EXPECT_LT(b.y1 - 100, 3 * 40 + 10);
}

// Boxes, reversed fields, label home, sizes from ^PW/^LL, the printer's resolution and ^JM,
// ^PO; labels numbered across the files of a batch.
TEST(RenderLayout, SizesAndPositions) {
  zpl::RenderedLabel box = RenderOne("^XA^PW400^LL300^LH10,20^FO5,5^GB100,50,3^FS^XZ");
  EXPECT_EQ(box.image.width, 400);
  EXPECT_EQ(box.image.height, 300);
  InkBox b = Ink(box.image);
  EXPECT_EQ(b.x0, 15);
  EXPECT_EQ(b.y0, 25);
  EXPECT_EQ(b.x1, 114);
  EXPECT_EQ(b.y1, 74);
  EXPECT_FALSE(box.image.Black(60, 50));  // hollow
  EXPECT_EQ(b.count, 100L * 50 - 94L * 44);

  zpl::RenderedLabel rev = RenderOne("^XA^PW400^LL300^FO0,0^GB200,100,100^FS^FO50,20^FR^GB50,50,50^FS^XZ");
  EXPECT_FALSE(rev.image.Black(60, 30));
  EXPECT_TRUE(rev.image.Black(10, 10));

  zpl::RenderOptions o12;
  o12.dots_per_mm = 12;
  EXPECT_EQ(RenderOne("^XA^FO0,0^GB10,10,10^FS^XZ", o12).image.width, 1219);
  EXPECT_EQ(RenderOne("^XA^FO0,0^GB10,10,10^FS^XZ").image.width, 812);
  zpl::RenderedLabel half = RenderOne("^XA^JMB^PW800^LL600^XZ");
  EXPECT_EQ(half.image.width, 400);
  EXPECT_EQ(half.dots_per_mm, 4);
  zpl::RenderedLabel po = RenderOne("^XA^POI^PW400^LL300^FO0,0^GB10,10,10^FS^XZ");
  EXPECT_TRUE(po.image.Black(395, 295));
  EXPECT_FALSE(po.image.Black(5, 5));

  zpl::LabelSet set({{"a.zpl", "^XA^FO0,0^GB5,5,5^FS^XZ^XA^XZ"}, {"b.txt", "^XA^PW123^XZ"}});
  ASSERT_EQ(set.Count(), 3);
  std::string name;
  EXPECT_EQ(set.Render(2, {}, &name).image.width, 123);
  EXPECT_EQ(name, "b.txt");
  set.Render(1, {}, &name);
  EXPECT_EQ(name, "a.zpl");

  // circle (stroked on its diameter), ellipse, diagonal: ink where the command puts it
  struct Shape {
    const char* zpl;
    int x0, y0, x1, y1;
    int hollow_x, hollow_y;  // a dot inside the stroke that stays white
  } shapes[] = {
      {"^XA^FO100,100^GC80,6,B^FS^XZ", 97, 97, 182, 182, 140, 140},
      {"^XA^FO100,100^GE160,80,6,B^FS^XZ", 100, 100, 259, 179, 180, 140},
      {"^XA^FO100,100^GD200,60,6,B,L^FS^XZ", 100, 100, 299, 159, 290, 105},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.zpl);
    InkBox s = Ink(RenderOne(sh.zpl).image);
    EXPECT_NEAR(s.x0, sh.x0, 1);
    EXPECT_NEAR(s.y0, sh.y0, 1);
    EXPECT_NEAR(s.x1, sh.x1, 1);
    EXPECT_NEAR(s.y1, sh.y1, 1);
    EXPECT_FALSE(RenderOne(sh.zpl).image.Black(sh.hollow_x, sh.hollow_y));
  }

  // stored graphic, recalled twice as large
  zpl::RenderedLabel xg = RenderOne("~DGR:LOGO.GRF,2,1,FFFF^XA^FO10,10^XGR:LOGO.GRF,2,2^FS^XZ");
  InkBox g = Ink(xg.image);
  EXPECT_EQ(g.x0, 10);
  EXPECT_EQ(g.x1, 25);
  EXPECT_EQ(g.y1, 13);
}

// Hostile labels: sizes capped at the largest media, graphics that claim more than they carry,
// a decompression bomb, a label that would run for ever; unknown commands counted, never fatal.
TEST(RenderHostile, BoundedAndCounted) {
  zpl::RenderedLabel huge = RenderOne("^XA^PW99999^LL99999^FO0,0^GB10,10,10^FS^XZ");
  EXPECT_EQ(huge.image.width, 4000);
  EXPECT_EQ(huge.image.height, 8000);

  std::string error;
  EXPECT_FALSE(zpl::DecodeGraphic('A', 1L << 30, 100, "FF", zpl::GraphicLimits{}, error));
  EXPECT_EQ(error, "larger than the label");
  // 4 MB announced, four characters carried: a few rows, not the announced size
  auto few = zpl::DecodeGraphic('A', 500L * 8000, 500, "FF,,", zpl::GraphicLimits{}, error);
  ASSERT_TRUE(few);
  EXPECT_LE(few->height, 10);

  // 50 MB of zeros deflated into a few kB, announced as 1000 bytes
  std::string zeros(50 * 1000 * 1000, '\0');
  uLongf clen = compressBound(zeros.size());
  std::string comp(clen, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(comp.data()), &clen, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9), Z_OK);
  comp.resize(clen);
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < comp.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(comp[i]) << 16;
    if (i + 1 < comp.size()) v |= static_cast<unsigned char>(comp[i + 1]) << 8;
    if (i + 2 < comp.size()) v |= static_cast<unsigned char>(comp[i + 2]);
    text += b64[(v >> 18) & 63];
    text += b64[(v >> 12) & 63];
    text += i + 1 < comp.size() ? b64[(v >> 6) & 63] : '=';
    text += i + 2 < comp.size() ? b64[v & 63] : '=';
  }
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", zpl::Crc16(text));
  auto bomb = zpl::DecodeGraphic('A', 1000, 10, ":Z64:" + text + ":" + crc, zpl::GraphicLimits{}, error);
  ASSERT_TRUE(bomb) << error;
  EXPECT_EQ(bomb->height, 100);

  std::string endless = "^XA^PW4000^LL8000";
  for (int i = 0; i < 20000; ++i) endless += "^FO0,0^GB4000,8000,4000^FS";
  endless += "^XZ";
  auto t0 = std::chrono::steady_clock::now();
  zpl::RenderedLabel stopped = RenderOne(endless);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_TRUE(stopped.image.Black(100, 100));  // what it drew stays

  zpl::RenderedLabel unknown = RenderOne("^XA^ZZ1^QQ^FO10,10^GB20,20,20^FS^B7N,5^FDx^FS~QQ^XZ");
  EXPECT_EQ(unknown.unknown_commands, 3);
  EXPECT_TRUE(unknown.image.Black(15, 15));
  EXPECT_NE(std::find(unknown.skipped.begin(), unknown.skipped.end(), "^B7: not drawn"), unknown.skipped.end());

  zpl::Document cut("^XA^FO10,10^GB20,20,20^FS^FO50,50^A0N,30");
  ASSERT_EQ(cut.LabelCount(), 1);
  EXPECT_TRUE(cut.Render(0).image.Black(15, 15));
}

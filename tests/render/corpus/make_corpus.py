#!/usr/bin/env python3
"""Writes the preview's test labels (run once; the .zpl and .expect files are committed).

Shapes of the marketplaces' labels: boxes, text blocks, a Code 128, a QR or Data Matrix code,
and a logo as ^GFA in each encoding (plain hex, the printer's compressed hex, :B64:, :Z64:).
Each NAME.zpl has NAME.expect: the barcodes a reader must find, one "TYPE:data" a line.
"""
import base64
import zlib

W, H = 96, 48  # the logo in dots


def logo_rows():
    rows = []
    for y in range(H):
        row = []
        for x in range(W):
            ring = 14 <= ((x - 24) ** 2 + (y - 24) ** 2) ** 0.5 <= 22
            bar = 56 <= x <= 92 and (8 <= y <= 14 or 22 <= y <= 28 or 36 <= y <= 42)
            row.append(1 if ring or bar else 0)
        rows.append(row)
    return rows


def row_bytes(row):
    out = bytearray()
    for i in range(0, len(row), 8):
        b = 0
        for bit in row[i:i + 8]:
            b = b << 1 | bit
        out.append(b)
    return bytes(out)


def crc16(text):
    crc = 0
    for c in text.encode():
        crc ^= c << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def compress_hex(hexrow, prev):
    """The printer's ASCII compression of one row: runs as G-Y/g-z counts, ',' for trailing
    zeros, ':' for a repeated row."""
    if prev is not None and hexrow == prev:
        return ":"
    stripped = hexrow.rstrip("0")
    tail = len(hexrow) - len(stripped)
    out = []
    i = 0
    while i < len(stripped):
        j = i
        while j < len(stripped) and stripped[j] == stripped[i]:
            j += 1
        n = j - i
        if n == 1:
            out.append(stripped[i])
        else:
            count = ""
            big = n // 20
            while big > 0:
                step = min(big, 20)
                count += chr(ord("g") + step - 1)
                big -= step
            if n % 20:
                count += chr(ord("G") + n % 20 - 1)
            out.append(count + stripped[i])
        i = j
    if tail:
        out.append(",")
    return "".join(out)


def gfa(kind):
    rows = [row_bytes(r) for r in logo_rows()]
    raw = b"".join(rows)
    per = W // 8
    total = len(raw)
    if kind == "hex":
        data = "\n".join(r.hex().upper() for r in rows)
    elif kind == "compressed":
        parts, prev = [], None
        for r in rows:
            h = r.hex().upper()
            parts.append(compress_hex(h, prev))
            prev = h
        data = "".join(parts)
    elif kind == "b64":
        text = base64.b64encode(raw).decode()
        data = ":B64:%s:%04X" % (text, crc16(text))
    else:
        text = base64.b64encode(zlib.compress(raw)).decode()
        data = ":Z64:%s:%04X" % (text, crc16(text))
    return "^GFA,%d,%d,%d,%s" % (total, total, per, data)


def shopee(tracking, order, name, address, logo):
    qr = order
    zpl = f"""^XA
^CI28
^PW800
^LL1200
^LH0,0
^FO20,20^GB760,1160,4^FS
^FO40,40{gfa(logo)}^FS
^FO170,45^A0N,50,50^FDShopee Xpress^FS
^FO170,100^A0N,28,28^FDStandard Delivery - SPX^FS
^FO20,160^GB760,0,4^FS
^FO60,190^BY3,3,150^BCN,150,N,N,N,A^FD{tracking}^FS
^FO60,350^A0N,34,34^FD{tracking}^FS
^FO20,400^GB760,0,4^FS
^FO40,420^A0N,28,28^FDDESTINATARIO^FS
^FO40,460^A0N,36,36^FB480,1,0,L^FD{name}^FS
^FO40,510^A0N,28,28^FB480,3,4,L^FD{address}^FS
^FO560,420^BQN,2,6^FDMA,{qr}^FS
^FO20,700^GB760,0,4^FS
^FO40,720^A0N,28,28^FDREMETENTE^FS
^FO40,760^A0N,26,26^FB700,2,4,L^FDLoja Exemplo Ltda\\&Rua das Flores, 100 - Sao Paulo/SP^FS
^FO20,860^GB380,300,4^FS
^FO400,860^GB380,300,4^FS
^FO40,880^A0N,26,26^FDPEDIDO^FS
^FO40,920^A0N,30,30^FD{order}^FS
^FO420,880^A0N,26,26^FDPESO^FS
^FO420,920^A0N,40,40^FD0,350 kg^FS
^FO40,1000^GB320,120,60,B,4^FS
^FO60,1030^FR^A0N,50,50^FDSPX^FS
^PQ1
^XZ
"""
    expect = [f"CODE-128:{tracking}", f"QR-Code:{qr}"]
    return zpl, expect


def mercado(shipment, pack, name, address, logo):
    dm = f"ML|{shipment}|{pack}"
    zpl = f"""^XA
^PW800
^LL1200
^CF0,30
^FO30,30{gfa(logo)}^FS
^FO150,40^A0N,44,44^FDMercado Envios^FS
^FO150,90^A0N,24,24^FDFlex - Coleta^FS
^FO30,150^GB740,4,4^FS
^FO30,170^A0N,30,30^FDEnvio: {shipment}^FS
^FO30,210^A0N,26,26^FDPack ID: {pack}^FS
^FO100,260^BY4,3,180^BCN,180,Y,N,N^FD>:{shipment}^FS
^FO30,520^GB740,4,4^FS
^FO30,540^GB740,260,3,B,2^FS
^FO50,560^A0N,30,30^FDDestinatario:^FS
^FO50,600^A0N,34,34^FD{name}^FS
^FO50,650^FB700,3,2,L^A0N,28,28^FD{address}^FS
^FO560,830^BXN,8,200^FD{dm}^FS
^FO30,830^A0N,28,28^FDCEP^FS
^FO30,870^A0N,60,60^FD01310-100^FS
^FO30,960^GD200,60,6,B,R^FS
^FO260,960^GC80,6,B^FS
^FT30,1150^A0N,26,26^FDNao e necessario imprimir a nota fiscal^FS
^XZ
"""
    expect = [f"CODE-128:{shipment}"]
    return zpl, expect, [f"DataMatrix:{dm}"]


def others(logo):
    zpl = f"""^XA
^PW800
^LL800
^FO40,30{gfa(logo)}^FS
^FO40,120^BY2,3,100^B3N,N,100,Y,N^FDVOLUME-12/3^FS
^FO40,290^BY3^BEN,100,Y,N^FD789100031550^FS
^FO420,290^BY3^BUN,100,Y,N^FD03600029145^FS
^FO40,460^BY3,3,100^B2N,100,Y,N,N^FD12345678901234^FS
^FO500,460^BQN,2,5^FDQA,https://example.com/rastreio?c=BR123^FS
^FO40,640^B7N,10,5^FDPDF417 nao desenhado^FS
^FO40,700^ZZ^FDcomando desconhecido^FS
^XZ
"""
    expect = ["CODE-39:VOLUME-12/3", "EAN-13:7891000315507", "UPC-A:036000291452",
              "I2/5:12345678901234", "QR-Code:https://example.com/rastreio?c=BR123"]
    return zpl, expect


def write(name, zpl, expect, dm=()):
    with open(name + ".zpl", "w", newline="\n") as f:
        f.write(zpl)
    with open(name + ".expect", "w", newline="\n") as f:
        f.write("".join(line + "\n" for line in list(expect) + list(dm)))


z, e = shopee("BR2412345678901", "240915ABCDEF12", "Maria da Silva Souza",
              "Avenida Paulista, 1578 - Apto 42 - Bela Vista - Sao Paulo/SP - 01310-200", "hex")
write("shopee-hex", z, e)
z, e = shopee("BR24987654321X", "2409160QWERTY9", "Joao Pereira Lima",
              "Rua Augusta, 900 - Consolacao - Sao Paulo/SP", "compressed")
write("shopee-compressed", z, e)
z, e, d = mercado("41234567890", "2000004567891234", "Ana Beatriz Costa",
                  "Rua XV de Novembro, 42 - Centro - Curitiba/PR - Referencia: portao azul", "b64")
write("mercadolivre-b64", z, e, d)
z, e, d = mercado("43000001234", "2000009876543210", "Carlos Eduardo Nunes",
                  "Av. Sete de Setembro, 1000 - Salvador/BA", "z64")
write("mercadolivre-z64", z, e, d)
z, e = others("compressed")
write("other-codes", z, e)

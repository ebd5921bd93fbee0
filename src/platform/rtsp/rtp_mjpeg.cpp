// Motion-JPEG (RFC 2435). Every payload opens with the 8-byte main JPEG header (type-specific,
// 24-bit fragment offset, type, Q, width / 8, height / 8); types 64-127 add the 4-byte restart
// marker header; with Q >= 128 the first packet of a frame adds the quantisation table header
// and the tables. The rest is entropy-coded scan data, placed at the fragment offset; the marker
// bit is set on the last packet of a frame.
//
// The complete frame is rebuilt as a baseline JFIF-style picture: SOI, DQT (the in-band tables,
// or the ones the RFC derives from Q 1-99), SOF0 (SOF1 with 16-bit tables), DHT (the standard
// Huffman tables, which the payload format implies), DRI for the restart types, SOS, the scan data
// and EOI.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "platform/rtsp/rtp_internal.h"
#include "platform/rtsp/rtpcodec.h"

namespace tamblo::platform::rtsp::rtpmjpeg {
namespace {

// The natural (row-major) position of each coefficient in zig-zag order.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example quantisation tables of the JPEG standard (tables K.1 and K.2), natural order.
constexpr uint8_t kLumaQuantizer[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQuantizer[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables (JPEG tables K.3 to K.6): code counts by length, then values.
constexpr uint8_t kDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// One quantisation table as DQT carries it: 64 values in zig-zag order, 8 or 16 bits each.
struct QuantTable {
  bool sixteen_bit = false;
  Bytes values;  // 64 or 128 bytes
};

// The two tables the RFC derives from Q 1-99 (its appendix A), in zig-zag order.
std::array<QuantTable, 2> MakeTables(int q) {
  int scale = q < 50 ? 5000 / q : 200 - q * 2;
  std::array<QuantTable, 2> tables;
  for (int t = 0; t < 2; ++t) {
    const uint8_t* base = t == 0 ? kLumaQuantizer : kChromaQuantizer;
    tables[t].values.resize(64);
    for (int i = 0; i < 64; ++i) {
      int v = (base[kZigzag[i]] * scale + 50) / 100;
      tables[t].values[i] = static_cast<uint8_t>(std::clamp(v, 1, 255));
    }
  }
  return tables;
}

void PutMarker(Bytes& out, uint8_t marker) {
  out.push_back(0xff);
  out.push_back(marker);
}
void PutU16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutHuffman(Bytes& out, uint8_t class_and_id, std::span<const uint8_t> counts,
                std::span<const uint8_t> values) {
  out.push_back(class_and_id);
  out.insert(out.end(), counts.begin(), counts.end());
  out.insert(out.end(), values.begin(), values.end());
}

// The parameters of a frame, from the headers of its first packet.
struct FrameHeader {
  uint8_t type = 0;
  int width = 0;
  int height = 0;
  uint16_t restart_interval = 0;
  std::vector<QuantTable> tables;  // one or two; the chroma components use the last
};

Bytes BuildPicture(const FrameHeader& h, std::span<const uint8_t> scan) {
  Bytes out;
  out.reserve(scan.size() + 700);
  PutMarker(out, 0xd8);  // SOI

  PutMarker(out, 0xdb);  // DQT
  size_t dqt_size = 2;
  for (const QuantTable& t : h.tables) dqt_size += 1 + t.values.size();
  PutU16(out, dqt_size);
  for (size_t i = 0; i < h.tables.size(); ++i) {
    out.push_back(static_cast<uint8_t>((h.tables[i].sixteen_bit ? 0x10 : 0x00) | i));
    out.insert(out.end(), h.tables[i].values.begin(), h.tables[i].values.end());
  }

  uint8_t chroma_table = static_cast<uint8_t>(h.tables.size() - 1);
  bool extended = false;  // 16-bit tables need the extended sequential process
  for (const QuantTable& t : h.tables) extended = extended || t.sixteen_bit;
  PutMarker(out, extended ? 0xc1 : 0xc0);  // SOF1 or SOF0
  PutU16(out, 17);
  out.push_back(8);  // sample precision
  PutU16(out, static_cast<size_t>(h.height));
  PutU16(out, static_cast<size_t>(h.width));
  out.push_back(3);
  // Luma sampling: type 0 is 4:2:2 (2x1), type 1 is 4:2:0 (2x2); chroma 1x1.
  const uint8_t luma_sampling = (h.type & 0x3f) == 0 ? 0x21 : 0x22;
  const uint8_t components[3][3] = {
      {1, luma_sampling, 0}, {2, 0x11, chroma_table}, {3, 0x11, chroma_table}};
  for (const auto& c : components) out.insert(out.end(), c, c + 3);

  PutMarker(out, 0xc4);  // DHT
  PutU16(out, 2 + 4 * 17 + 2 * 12 + 2 * 162);
  PutHuffman(out, 0x00, kDcLumaCounts, kDcValues);
  PutHuffman(out, 0x10, kAcLumaCounts, kAcLumaValues);
  PutHuffman(out, 0x01, kDcChromaCounts, kDcValues);
  PutHuffman(out, 0x11, kAcChromaCounts, kAcChromaValues);

  if (h.restart_interval != 0) {
    PutMarker(out, 0xdd);  // DRI
    PutU16(out, 4);
    PutU16(out, h.restart_interval);
  }

  PutMarker(out, 0xda);  // SOS
  PutU16(out, 12);
  out.push_back(3);
  const uint8_t scan_components[3][2] = {{1, 0x00}, {2, 0x11}, {3, 0x11}};
  for (const auto& c : scan_components) out.insert(out.end(), c, c + 2);
  out.push_back(0);   // first coefficient
  out.push_back(63);  // last coefficient
  out.push_back(0);   // successive approximation

  out.insert(out.end(), scan.begin(), scan.end());
  PutMarker(out, 0xd9);  // EOI
  return out;
}

}  // namespace

// fragment: the scan of the frame being collected.
struct Decoder::State : internal::FrameCollector {
  FrameHeader header;  // of the frame being collected
  // The in-band tables last received, and their Q.
  std::vector<QuantTable> tables;
  int tables_q = 0;
};

Status Decoder::Init() {
  state_ = std::make_shared<State>();
  return OkStatus();
}

Result<Bytes> Decoder::Decode(const RtpPacket& pkt) {
  if (!state_) return internal::NotInitialised();
  State& s = *state_;
  s.Begin(pkt);

  std::span<const uint8_t> p(pkt.payload);
  if (p.size() < 8) return s.Fail(errors::New("JPEG header is too short"));
  size_t offset = (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  uint8_t type = p[4];
  int q = p[5];
  int width = p[6] * 8;
  int height = p[7] * 8;
  p = p.subspan(8);

  if (type > 127 || (type & 0x3f) > 1) {
    return s.Fail(errors::Errorf("unsupported JPEG type: {}", type));
  }
  if (q == 0 || (q >= 100 && q < 128)) {
    return s.Fail(errors::Errorf("unsupported JPEG quality factor: {}", q));
  }
  if (width == 0 || height == 0) {
    return s.Fail(errors::Errorf("invalid JPEG picture size: {}x{}", width, height));
  }

  uint16_t restart_interval = 0;
  if (type >= 64) {
    if (p.size() < 4) return s.Fail(errors::New("restart marker header is too short"));
    restart_interval = static_cast<uint16_t>((p[0] << 8) | p[1]);
    p = p.subspan(4);
  }

  if (offset != 0) {
    if (!s.fragment.active()) return ErrNonStartingPacketAndNoPrevious;
    if (offset != s.fragment.size()) {
      size_t got = s.fragment.size();
      return s.Fail(errors::Errorf("fragment offset ({}) does not follow the collected bytes ({})",
                                   offset, got));
    }
    TAMBLO_RETURN_IF_ERROR(s.fragment.Append(p));
  } else {
    FrameHeader h;
    h.type = type;
    h.width = width;
    h.height = height;
    h.restart_interval = restart_interval;
    if (q >= 128) {
      if (p.size() < 4) return s.Fail(errors::New("quantization table header is too short"));
      uint8_t precision = p[1];
      size_t length = (size_t{p[2]} << 8) | p[3];
      p = p.subspan(4);
      if (length == 0) {
        // Tables sent once for a static Q (128-254) may be left out of later frames.
        if (q == 255 || s.tables_q != q) {
          return s.Fail(errors::New("quantization tables are missing"));
        }
        h.tables = s.tables;
      }
      if (length > p.size()) {
        return s.Fail(
            errors::Errorf("quantization tables ({} bytes) are longer than the payload", length));
      }
      std::span<const uint8_t> tables = p.first(length);
      p = p.subspan(length);
      for (int i = 0; !tables.empty(); ++i) {
        if (i == 2) return s.Fail(errors::New("too many quantization tables"));
        bool sixteen = ((precision >> i) & 1) != 0;
        size_t size = sixteen ? 128 : 64;
        if (tables.size() < size) return s.Fail(errors::New("quantization table is truncated"));
        h.tables.push_back(QuantTable{sixteen, Bytes(tables.begin(), tables.begin() + size)});
        tables = tables.subspan(size);
      }
      if (length != 0) {
        s.tables = h.tables;
        s.tables_q = q;
      }
    } else {
      auto made = MakeTables(q);
      h.tables.assign(made.begin(), made.end());
    }
    s.header = std::move(h);
    TAMBLO_RETURN_IF_ERROR(s.fragment.Start(p));
  }

  if (!pkt.marker) return ErrMorePacketsNeeded;
  Bytes scan = s.fragment.Take();
  return BuildPicture(s.header, scan);
}

namespace {

// What the packets of a picture carry, read from its markers.
struct Picture {
  uint8_t type = 0;  // 0: 4:2:2, 1: 4:2:0; 64 added with a restart interval
  int width = 0;
  int height = 0;
  uint16_t restart_interval = 0;
  uint8_t precision = 0;  // bit i set when table i has 16-bit values
  Bytes tables;           // the luma table, then the chroma one when it is another
  std::span<const uint8_t> scan;
};

Result<Picture> ReadPicture(std::span<const uint8_t> jpeg) {
  auto invalid = [](std::string_view what) {
    return errors::Errorf("invalid JPEG picture: {}", what);
  };
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return invalid("no SOI marker");
  std::array<std::optional<QuantTable>, 4> tables;
  struct Component {
    uint8_t sampling = 0;
    uint8_t table = 0;
  };
  std::vector<Component> components;
  Picture pic;
  size_t pos = 2;
  for (bool scanned = false; !scanned;) {
    if (pos + 4 > jpeg.size() || jpeg[pos] != 0xff) return invalid("truncated or no marker");
    const uint8_t marker = jpeg[pos + 1];
    if (marker == 0xff) {  // fill byte
      ++pos;
      continue;
    }
    const size_t length = size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (length < 2 || pos + 2 + length > jpeg.size()) return invalid("truncated segment");
    std::span<const uint8_t> seg = jpeg.subspan(pos + 4, length - 2);
    pos += 2 + length;
    switch (marker) {
      case 0xdb:  // DQT
        while (!seg.empty()) {
          const bool sixteen = seg[0] >> 4;
          const uint8_t id = seg[0] & 0x0f;
          const size_t size = sixteen ? 128 : 64;
          if (id > 3 || seg.size() < 1 + size) return invalid("bad quantization table");
          tables[id] = QuantTable{sixteen, Bytes(seg.begin() + 1, seg.begin() + 1 + size)};
          seg = seg.subspan(1 + size);
        }
        break;
      case 0xc0:  // SOF0, SOF1
      case 0xc1:
        if (seg.size() < 6 || seg[0] != 8) return invalid("bad frame header");
        pic.height = seg[1] << 8 | seg[2];
        pic.width = seg[3] << 8 | seg[4];
        components.clear();
        if (seg.size() < 6 + 3 * size_t{seg[5]}) return invalid("bad frame header");
        for (size_t c = 0; c < seg[5]; ++c) components.push_back({seg[7 + 3 * c], seg[8 + 3 * c]});
        break;
      case 0xc2:
      case 0xc3:
      case 0xc5:
      case 0xc6:
      case 0xc7:
      case 0xc9:
      case 0xca:
      case 0xcb:
      case 0xcd:
      case 0xce:
      case 0xcf:
        return errors::New("only baseline JPEG pictures can be sent");
      case 0xdd:  // DRI
        if (seg.size() < 2) return invalid("bad restart interval");
        pic.restart_interval = static_cast<uint16_t>(seg[0] << 8 | seg[1]);
        break;
      case 0xda: {  // SOS: the scan runs to the EOI marker at the end
        size_t end = jpeg.size();
        while (end >= pos + 2 && !(jpeg[end - 2] == 0xff && jpeg[end - 1] == 0xd9)) --end;
        if (end < pos + 2) return invalid("no EOI marker");
        pic.scan = jpeg.subspan(pos, end - 2 - pos);
        if (pic.scan.empty()) return invalid("empty scan");
        scanned = true;
        break;
      }
      default:  // APPn, COM, DHT (the payload format implies the standard tables) and the like
        break;
    }
  }
  if (components.size() != 3 || components[1].sampling != 0x11 || components[2].sampling != 0x11 ||
      components[1].table != components[2].table ||
      (components[0].sampling != 0x21 && components[0].sampling != 0x22)) {
    return errors::New("only 4:2:0 and 4:2:2 JPEG pictures of three components can be sent");
  }
  pic.type = components[0].sampling == 0x21 ? 0 : 1;
  if (pic.restart_interval != 0) pic.type += 64;
  if (pic.width < 1 || pic.height < 1 || pic.width > 2040 || pic.height > 2040) {
    return errors::Errorf("JPEG picture size ({}x{}) cannot be sent, maximum is 2040x2040",
                          pic.width, pic.height);
  }
  std::vector<uint8_t> ids = {components[0].table};
  if (components[1].table != components[0].table) ids.push_back(components[1].table);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] > 3 || !tables[ids[i]]) return invalid("missing quantization table");
    if (tables[ids[i]]->sixteen_bit) pic.precision |= static_cast<uint8_t>(1 << i);
    pic.tables.insert(pic.tables.end(), tables[ids[i]]->values.begin(),
                      tables[ids[i]]->values.end());
  }
  return pic;
}

}  // namespace

Status Encoder::Init() { return state_.Init(*this, 13); }

Result<std::vector<RtpPacket>> Encoder::Encode(const Bytes& jpeg) {
  if (!state_.initialised()) return internal::EncoderNotInitialised();
  if (jpeg.empty()) return internal::EmptyInput("JPEG picture");
  TAMBLO_ASSIGN_OR_RETURN(Picture pic, ReadPicture(jpeg));

  // JPEG header: type-specific 0, offset, type, Q 255 (tables in the first packet of every
  // frame), width and height in 8-pixel blocks, rounded up.
  const uint8_t width = static_cast<uint8_t>((pic.width + 7) / 8);
  const uint8_t height = static_cast<uint8_t>((pic.height + 7) / 8);
  // Restart marker header: the interval, F and L set, restart count 0x3fff.
  const uint8_t restart[4] = {static_cast<uint8_t>(pic.restart_interval >> 8),
                              static_cast<uint8_t>(pic.restart_interval), 0xff, 0xff};
  const size_t fixed = 8 + (pic.restart_interval != 0 ? 4 : 0);
  const size_t first_extra = 4 + pic.tables.size();
  if (payload_max_size <= fixed + first_extra) {
    return errors::Errorf("payload_max_size ({}) leaves no room for the JPEG headers ({} bytes)",
                          payload_max_size, fixed + first_extra);
  }

  std::vector<Bytes> payloads;
  size_t offset = 0;
  std::span<const uint8_t> rest = pic.scan;
  while (!rest.empty()) {
    const bool first = payloads.empty();
    const size_t n = std::min(rest.size(), payload_max_size - fixed - (first ? first_extra : 0));
    Bytes p;
    p.reserve(fixed + (first ? first_extra : 0) + n);
    const uint8_t header[8] = {0,
                               static_cast<uint8_t>(offset >> 16),
                               static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(offset),
                               pic.type,
                               255,
                               width,
                               height};
    p.insert(p.end(), header, header + 8);
    if (pic.restart_interval != 0) p.insert(p.end(), restart, restart + 4);
    if (first) {  // quantization table header: MBZ, precision, length, then the tables
      p.push_back(0);
      p.push_back(pic.precision);
      PutU16(p, pic.tables.size());
      p.insert(p.end(), pic.tables.begin(), pic.tables.end());
    }
    p.insert(p.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest = rest.subspan(n);
    offset += n;
    payloads.push_back(std::move(p));
  }
  if (offset > 0xffffff) {
    return errors::Errorf("JPEG scan ({} bytes) is bigger than fragment offsets reach", offset);
  }
  return state_.FramePackets(payload_type, std::move(payloads));
}

}  // namespace tamblo::platform::rtsp::rtpmjpeg

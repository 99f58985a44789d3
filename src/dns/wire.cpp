/*
 * Turns raw DNS messages into headers, questions and record offsets, and edits or builds messages
 * in buffers the caller owns. Parsing is layered: ReadName serves ReadQuestion and ReadRecord,
 * ParseToAnswers gets past the questions, and the OPT search and cookie removal walk the records
 * from there. One Reader has to be used in wire order (header, questions, records), since each
 * step starts where the last one stopped. Because Reader and Writer keep their first error, a run
 * of fields can be handled without checks and tested with Ok() once at the end.
 */
#include "dns/wire.h"

#include <algorithm>

#include "core/build.h"
#include "dns/names.h"

namespace vigrel::dns {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The static's initialization is thread-safe.
const std::string& ProbeName() {
  static const std::string name = std::string(SiteHost) + ".";
  return name;
}

// ---------------------------------------------------------------------------
// Reader / Writer

std::uint8_t Reader::U8() noexcept {
  // While ok_ holds, pos_ never exceeds the message size, so the subtraction cannot wrap. Testing
  // ok_ first matters: a Reader constructed with a position past the end starts out failed, and
  // there the difference would wrap to a huge number.
  if (!ok_ || msg_.size() - pos_ < 1) {
    ok_ = false;
    return 0;
  }
  return msg_[pos_++];
}

std::uint16_t Reader::U16() noexcept {
  if (!ok_ || msg_.size() - pos_ < 2) {
    ok_ = false;
    return 0;
  }
  std::uint16_t v = static_cast<std::uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::uint32_t Reader::U32() noexcept {
  if (!ok_ || msg_.size() - pos_ < 4) {
    ok_ = false;
    return 0;
  }
  // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit.
  std::uint32_t v = (std::uint32_t{msg_[pos_]} << 24) | (std::uint32_t{msg_[pos_ + 1]} << 16) |
                    (std::uint32_t{msg_[pos_ + 2]} << 8) | std::uint32_t{msg_[pos_ + 3]};
  pos_ += 4;
  return v;
}

std::span<const std::uint8_t> Reader::Take(std::size_t n) noexcept {
  // Comparing n with the bytes left, rather than pos_ + n with the size, keeps a huge n from
  // overflowing the sum.
  if (!ok_ || msg_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  auto s = msg_.subspan(pos_, n);
  pos_ += n;
  return s;
}

void Reader::Skip(std::size_t n) noexcept {
  if (!ok_ || msg_.size() - pos_ < n) {
    ok_ = false;
    return;
  }
  pos_ += n;
}

void Writer::U8(std::uint8_t v) noexcept {
  if (!ok_ || buf_.size() - n_ < 1) {
    ok_ = false;
    return;
  }
  buf_[n_++] = v;
}

void Writer::U16(std::uint16_t v) noexcept {
  if (!ok_ || buf_.size() - n_ < 2) {
    ok_ = false;
    return;
  }
  buf_[n_] = static_cast<std::uint8_t>(v >> 8);
  buf_[n_ + 1] = static_cast<std::uint8_t>(v);
  n_ += 2;
}

// Two separate writes, so with only 2 or 3 bytes left the high half is stored before the error is
// set. Size() means nothing until Ok() has been checked.
void Writer::U32(std::uint32_t v) noexcept {
  U16(static_cast<std::uint16_t>(v >> 16));
  U16(static_cast<std::uint16_t>(v));
}

void Writer::Bytes(std::span<const std::uint8_t> b) noexcept {
  if (!ok_ || buf_.size() - n_ < b.size()) {
    ok_ = false;
    return;
  }
  if (!b.empty()) std::copy(b.begin(), b.end(), buf_.begin() + static_cast<std::ptrdiff_t>(n_));
  n_ += b.size();
}

void Writer::U16At(std::size_t off, std::uint16_t v) noexcept {
  // Only bytes already written can be patched: the field must lie wholly below n_. The write
  // position does not move.
  if (!ok_ || off + 2 > n_) {
    ok_ = false;
    return;
  }
  buf_[off] = static_cast<std::uint8_t>(v >> 8);
  buf_[off + 1] = static_cast<std::uint8_t>(v);
}

// ---------------------------------------------------------------------------
// Names

std::optional<Name> Name::FromText(std::string_view text) {
  Name n;
  // A default Name is already the root: length 1 and a zero byte.
  if (text == "." || text.empty()) return n;
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t len = 0;
  while (true) {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    // Only one trailing dot was removed above, so "a.." still leaves an empty label here and
    // fails, as does "a..b".
    if (label.empty() || label.size() > wire::MaxLabel) return std::nullopt;
    // Counts the label's length byte, its text and the root byte still to come, so the final zero
    // has room and the total of at most 255 fits the 8-bit len.
    if (len + 1 + label.size() + 1 > wire::MaxName) return std::nullopt;
    n.wire[len++] = static_cast<std::uint8_t>(label.size());
    for (char c : label) n.wire[len++] = static_cast<std::uint8_t>(c);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  n.wire[len++] = 0;
  n.len = static_cast<std::uint8_t>(len);
  return n;
}

namespace {

constexpr std::uint8_t lowerASCII(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

// Characters a zone file would read as syntax, escaped with a backslash.
constexpr bool special(std::uint8_t c) noexcept {
  switch (c) {
    case '.': case ' ': case '\'': case '@': case ';': case '(': case ')': case '"': case '\\':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool NameEqualFold(const Name& a, const Name& b) noexcept {
  if (a.len != b.len) return false;
  // The length bytes go through the folding too. It cannot change them, because a label length is
  // at most 63 and 'A' is 65, so labels must split at the same places to compare equal.
  for (std::size_t i = 0; i < a.len; ++i) {
    if (lowerASCII(a.wire[i]) != lowerASCII(b.wire[i])) return false;
  }
  return true;
}

namespace {

// For each byte: its lower-case form when it stands as itself in a host
// name's text, or 0 when it must be escaped.
constexpr std::array<std::uint8_t, 256> kPlain = [] {
  // Entries start at 0, so control bytes, space, DEL and everything from 0x80 up count as needing
  // an escape without being listed.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) {
    auto b = static_cast<std::uint8_t>(c);
    t[b] = special(b) ? 0 : lowerASCII(b);
  }
  return t;
}();

}  // namespace

void AppendNormalized(const Name& n, std::string& out) {
  // At most four text bytes per wire byte (\DDD), written to a local buffer
  // first: this runs for every query.
  char buf[wire::MaxName * 4];
  std::size_t k = 0;
  std::size_t i = 0;
  while (i < n.len) {
    std::uint8_t l = n.wire[i++];
    if (l == 0) break;
    // No dot before the first label: k is still 0 there, and nonzero after it because every label
    // before the root byte has text.
    if (k) buf[k++] = '.';
    // Clamped to n.len, so a label length that overstates what is left cannot read beyond the
    // name.
    std::size_t end = std::min<std::size_t>(i + l, n.len);
    for (; i < end; ++i) {
      std::uint8_t c = n.wire[i];
      if (std::uint8_t p = kPlain[c]) {
        buf[k++] = static_cast<char>(p);
      } else if (special(c)) {
        buf[k++] = '\\';
        buf[k++] = static_cast<char>(c);
      } else {
        buf[k++] = '\\';
        // Three decimal digits, zero-padded: byte 7 becomes \007 and byte 200 becomes \200.
        buf[k++] = static_cast<char>('0' + c / 100);
        buf[k++] = static_cast<char>('0' + (c / 10) % 10);
        buf[k++] = static_cast<char>('0' + c % 10);
      }
    }
  }
  out.append(buf, k);
}

// Follows the name with a local position while the Reader's cursor advances only over the bytes at
// the original place. On failure the Reader is marked failed, and out may hold some labels but its
// len is not updated.
bool ReadName(Reader& r, Name* out) noexcept {
  auto msg = r.Message();
  std::size_t len = 0;  // uncompressed bytes so far
  std::size_t pos = r.Pos();
  bool jumped = false;
  int hops = 0;
  while (r.Ok()) {
    if (pos >= msg.size()) break;
    std::uint8_t l = msg[pos];
    if ((l & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) break;
      // The low six bits of the first byte and all of the second form an offset from the start of
      // the message: C0 0C gives 12, the first byte after the header.
      std::size_t target = (static_cast<std::size_t>(l & 0x3F) << 8) | msg[pos + 1];
      // Only the first pointer belongs to the name's in-place bytes, and it ends them; whatever is
      // read after the jump must not move the cursor.
      if (!jumped) r.Skip(2);
      jumped = true;
      // The target must lie before the pointer itself. 32 pointers are followed and the 33rd fails
      // the name.
      if (target >= pos || ++hops > wire::MaxPointerHops) break;
      pos = target;
      continue;
    }
    if (l & 0xC0) break;  // extended and reserved label types
    // Bounds the copy below as well as the name: out->wire holds exactly MaxName bytes. The root
    // byte passes through here too, so it is counted.
    if (len + 1 + l > wire::MaxName) break;
    if (pos + 1 + l > msg.size()) break;
    if (out) {
      std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(pos), 1 + l,
                  out->wire.begin() + static_cast<std::ptrdiff_t>(len));
    }
    len += 1 + l;
    if (!jumped) r.Skip(1 + l);
    pos += 1 + l;
    if (l == 0) {
      if (out) out->len = static_cast<std::uint8_t>(len);
      return r.Ok();
    }
  }
  r.Fail();
  return false;
}

// ---------------------------------------------------------------------------
// Messages

bool ReadHeader(Reader& r, Header& h) noexcept {
  // On a short message the remaining fields read as zero, so h is only meaningful when the result
  // is true.
  h.id = r.U16();
  h.flags = r.U16();
  h.qdcount = r.U16();
  h.ancount = r.U16();
  h.nscount = r.U16();
  h.arcount = r.U16();
  return r.Ok();
}

std::optional<Header> ParseHeader(std::span<const std::uint8_t> msg) noexcept {
  Reader r(msg);
  Header h;
  if (!ReadHeader(r, h)) return std::nullopt;
  return h;
}

bool ReadQuestion(Reader& r, Question* q) noexcept {
  // The result can be ignored: a bad name fails the Reader, the two reads after it return 0, and
  // the final Ok() reports it.
  ReadName(r, q ? &q->name : nullptr);
  std::uint16_t type = r.U16();
  std::uint16_t cls = r.U16();
  if (q) {
    q->type = type;
    q->cls = cls;
  }
  return r.Ok();
}

bool ReadRecord(Reader& r, Record* rec) noexcept {
  ReadName(r, nullptr);
  Record x;
  x.type = r.U16();
  x.cls = r.U16();
  x.ttl = r.U32();
  x.rdlen = r.U16();
  // Taken before the skip, so it marks the first rdata byte; the two bytes just before it are the
  // length field, which stripCookies relies on.
  x.rdata = r.Pos();
  r.Skip(x.rdlen);
  if (!r.Ok()) return false;
  // Callers may thus take the address bytes of an A or AAAA record at rdata without checking the
  // length again.
  if ((x.type == wire::TypeA && x.rdlen != 4) || (x.type == wire::TypeAAAA && x.rdlen != 16)) {
    r.Fail();
    return false;
  }
  if (rec) *rec = x;
  return true;
}

std::optional<Parsed> ParseToAnswers(std::span<const std::uint8_t> msg) noexcept {
  Reader r(msg);
  Parsed p;
  if (!ReadHeader(r, p.header)) return std::nullopt;
  // Stops at the first unreadable question, so a header claiming 65535 of them costs no more than
  // the bytes present.
  for (unsigned i = 0; i < p.header.qdcount && r.Ok(); ++i) ReadQuestion(r, nullptr);
  if (!r.Ok()) return std::nullopt;
  p.answers = r.Pos();
  return p;
}

namespace {

// Finds the first OPT record of the additional section; its class is the
// sender's UDP payload size. A record that cannot be read ends the search.
std::optional<std::uint16_t> optClass(std::span<const std::uint8_t> msg) noexcept {
  auto p = ParseToAnswers(msg);
  if (!p) return std::nullopt;
  Reader r(msg, p->answers);
  // The sum can reach 131070, more than 16 bits hold.
  unsigned skip = unsigned{p->header.ancount} + p->header.nscount;
  for (unsigned i = 0; i < skip; ++i) {
    if (!ReadRecord(r, nullptr)) return std::nullopt;
  }
  for (unsigned i = 0; i < p->header.arcount; ++i) {
    Record rec;
    if (!ReadRecord(r, &rec)) return std::nullopt;
    if (rec.type == wire::TypeOPT) return rec.cls;
  }
  return std::nullopt;
}

// Length of the encoded first question (bytes from offset 12 through its
// type and class), reading labels as uncompressed; nullopt otherwise.
std::optional<std::size_t> questionLen(std::span<const std::uint8_t> msg) noexcept {
  if (msg.size() < wire::HeaderLen) return std::nullopt;
  // Without a question, the bytes after the header would be something else, such as a record.
  if (((msg[4] << 8) | msg[5]) == 0) return std::nullopt;
  std::size_t pos = wire::HeaderLen;
  while (true) {
    if (pos >= msg.size()) return std::nullopt;
    std::uint8_t l = msg[pos];
    // Also turns away compression pointers, whose first byte is 0xC0 or more; matchQuestion needs
    // plain labels to compare by position.
    if (l > wire::MaxLabel) return std::nullopt;
    pos += 1 + l;
    if (l == 0) break;
  }
  if (pos + 4 > msg.size()) return std::nullopt;
  // For the name a.b, the labels and root take 5 bytes, and type and class 4, so the result is 9.
  return pos + 4 - wire::HeaderLen;
}

void writeQuestion(Writer& w, const Question& q) noexcept {
  w.Bytes(q.name.Bytes());
  w.U16(q.type);
  w.U16(q.cls);
}

const Name& soaServer() {
  // Parsed once. BlockSOAServer has to be a valid dotted name: value() throws otherwise, and
  // reply(), which calls this, is noexcept. The same holds for the mailbox below.
  static const Name n = Name::FromText(BlockSOAServer).value();
  return n;
}
const Name& soaMailbox() {
  static const Name n = Name::FromText(BlockSOAMailbox).value();
  return n;
}

// A compression pointer to offset 12 (0xC00C), the name of the first question. It is valid only in
// a message that has a question directly after its header.
constexpr std::uint16_t kPtrQuestion = 0xC000 | wire::HeaderLen;
constexpr std::uint32_t kSOATTL = 60;
constexpr std::uint32_t kSOASerial = 1;
constexpr std::uint32_t kSOATimer = 60;  // refresh, retry, expire and minimum

}  // namespace

std::optional<std::uint16_t> ednsSize(std::span<const std::uint8_t> msg) noexcept { return optClass(msg); }

std::size_t udpLimitOf(std::optional<std::uint16_t> cls) noexcept {
  // A size of 1232 is used as it is, 8192 is cut to 4096, and 400 or no OPT record gives 512.
  if (cls && *cls > wire::ClassicUDP) return std::min<std::size_t>(*cls, wire::MaxEDNSUDP);
  return wire::ClassicUDP;
}

std::size_t udpLimit(std::span<const std::uint8_t> msg) noexcept { return udpLimitOf(optClass(msg)); }

bool hasEDNS(std::span<const std::uint8_t> msg) noexcept { return optClass(msg).has_value(); }

// Compares the first question of each message and decodes the names, so a compressed name can
// match a plain one. The IDs play no part in the result.
bool answersQuery(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) noexcept {
  Reader ra(answer), rq(query);
  Header ha, hq;
  if (!ReadHeader(ra, ha) || !ReadHeader(rq, hq)) return false;
  if (!ha.QR() || ha.Opcode() != hq.Opcode() || ha.qdcount < 1 || hq.qdcount < 1) return false;
  Question qa, qq;
  if (!ReadQuestion(ra, &qa) || !ReadQuestion(rq, &qq)) return false;
  return qa.type == qq.type && qa.cls == qq.cls && NameEqualFold(qa.name, qq.name);
}

bool matchQuestion(std::span<std::uint8_t> answer, std::span<const std::uint8_t> query) noexcept {
  auto a = questionLen(answer);
  auto q = questionLen(query);
  // Equal lengths let one index serve both messages below, and let the question be overwritten
  // without moving what follows it.
  if (!a || !q || *a != *q) return false;
  // QR set and the same opcode; then the same question, byte for byte but
  // for the letter case of the name (both are plain labels here, so the
  // bytes line up). This runs on every cache hit: no parsing beyond that.
  if (!(answer[2] & 0x80) || ((answer[2] ^ query[2]) & 0x78)) return false;
  const std::size_t name = *q - 4;
  for (std::size_t i = 0; i < name; ++i) {
    if (lowerASCII(answer[wire::HeaderLen + i]) != lowerASCII(query[wire::HeaderLen + i])) return false;
  }
  // Type and class are compared exactly: with letter case ignored, type 65 would equal type 97.
  if (!std::equal(query.begin() + wire::HeaderLen + name, query.begin() + wire::HeaderLen + *q,
                  answer.begin() + wire::HeaderLen + name)) {
    return false;
  }
  // Done only after every check has passed, so a false result leaves the answer untouched.
  std::copy_n(query.begin() + wire::HeaderLen, *q, answer.begin() + wire::HeaderLen);
  return true;
}

std::size_t stripCookies(std::span<std::uint8_t> msg) noexcept {
  constexpr std::uint16_t kCookie = 10;
  auto p = ParseToAnswers(msg);
  if (!p) return msg.size();
  Reader r(msg, p->answers);
  unsigned skip = unsigned{p->header.ancount} + p->header.nscount;
  for (unsigned i = 0; i < skip; ++i) {
    // An unreadable record gives up with the full length; no byte has been changed by then.
    if (!ReadRecord(r, nullptr)) return msg.size();
  }
  for (unsigned i = 0; i < p->header.arcount; ++i) {
    Record rec;
    if (!ReadRecord(r, &rec)) return msg.size();
    if (rec.type != wire::TypeOPT) continue;
    // Walk the options, moving every one that stays down over the cookies.
    std::size_t in = rec.rdata, out = rec.rdata, end = rec.rdata + rec.rdlen;
    while (in + 4 <= end) {
      std::uint16_t code = static_cast<std::uint16_t>(msg[in] << 8 | msg[in + 1]);
      std::size_t len = static_cast<std::size_t>(msg[in + 2] << 8 | msg[in + 3]);
      if (in + 4 + len > end) break;  // a damaged option: keep the rest as it is
      if (code != kCookie) {
        std::copy(msg.begin() + in, msg.begin() + in + 4 + len, msg.begin() + out);
        out += 4 + len;
      }
      in += 4 + len;
    }
    // For rdata at 40 holding a 12-byte cookie option and an 8-byte other one, in ends at 60 and
    // out at 48: 12 bytes go and the new rdlen is 8.
    std::size_t removed = in - out;
    if (removed == 0) return msg.size();
    // Closes the gap with everything after the options walked, which includes a damaged option and
    // any later records.
    std::copy(msg.begin() + in, msg.end(), msg.begin() + out);
    std::uint16_t rdlen = static_cast<std::uint16_t>(rec.rdlen - removed);
    msg[rec.rdata - 2] = static_cast<std::uint8_t>(rdlen >> 8);
    msg[rec.rdata - 1] = static_cast<std::uint8_t>(rdlen);
    return msg.size() - removed;
  }
  return msg.size();
}

std::optional<std::size_t> truncate(std::span<std::uint8_t> reply, std::size_t len,
                                    std::size_t limit) noexcept {
  len = std::min(len, reply.size());
  if (len <= limit) return len;
  auto msg = std::span<const std::uint8_t>(reply.data(), len);
  Reader r(msg);
  Header h;
  if (!ReadHeader(r, h)) return std::nullopt;
  Question q;
  // An unreadable question is not fatal: the reply then goes out as a bare header with a question
  // count of 0.
  bool haveQ = h.qdcount > 0 && ReadQuestion(r, &q);
  // Overwrites the bytes the Reader was parsing, which works because h and q already hold copies
  // of what is needed.
  Writer w(reply);
  w.U16(h.id);
  w.U16(h.flags | wire::FlagTC);
  w.U16(haveQ ? 1 : 0);
  w.U16(0);
  w.U16(0);
  w.U16(0);
  if (haveQ) writeQuestion(w, q);
  if (!w.Ok()) return std::nullopt;
  return w.Size();
}

std::size_t buildQuery(std::uint16_t id, const Question& q, std::span<std::uint8_t> buf) noexcept {
  Writer w(buf);
  w.U16(id);
  w.U16(wire::FlagRD);
  w.U16(1);
  w.U16(0);
  w.U16(0);
  w.U16(0);
  writeQuestion(w, q);
  // The length is 12 for the header, the name's bytes and 4 more: 21 for a.b.
  return w.Ok() ? w.Size() : 0;
}

std::size_t reply(const Header& req, const Question* q, std::uint8_t rcode,
                  std::span<const Answer> answers, bool soa, std::span<std::uint8_t> buf) noexcept {
  Writer w(buf);
  // 0x7800 covers the opcode bits, which are copied from the request in place.
  std::uint16_t flags = wire::FlagQR | wire::FlagRA | (req.flags & (0x7800 | wire::FlagRD)) | (rcode & 0x0F);
  std::uint16_t an = 0;
  if (q) {
    // The count goes into the header before the records are written, so this test must accept the
    // same types as the loop below that skips the others.
    for (const auto& a : answers) an += (a.type == wire::TypeA || a.type == wire::TypeAAAA) ? 1 : 0;
  }
  // The SOA's owner is a pointer to the question, so without one there is nothing to point at.
  bool withSOA = soa && q;
  w.U16(req.id);
  w.U16(flags);
  w.U16(q ? 1 : 0);
  w.U16(an);
  w.U16(withSOA ? 1 : 0);
  w.U16(0);
  if (q) {
    writeQuestion(w, *q);
    for (const auto& a : answers) {
      std::uint16_t rdlen = a.type == wire::TypeA ? 4 : a.type == wire::TypeAAAA ? 16 : 0;
      if (rdlen == 0) continue;
      w.U16(kPtrQuestion);
      w.U16(a.type);
      w.U16(a.cls);
      w.U32(a.ttl);
      w.U16(rdlen);
      w.Bytes(std::span<const std::uint8_t>(a.addr.data(), rdlen));
    }
  }
  if (withSOA) {
    w.U16(kPtrQuestion);
    w.U16(wire::TypeSOA);
    w.U16(wire::ClassIN);
    w.U32(kSOATTL);
    // The rdata length depends on the two names, so a zero holds its place until they are written.
    std::size_t rdlenAt = w.Size();
    w.U16(0);
    w.Bytes(soaServer().Bytes());
    w.Bytes(soaMailbox().Bytes());
    w.U32(kSOASerial);
    for (int i = 0; i < 4; ++i) w.U32(kSOATimer);
    // The 2 leaves out the length field itself. With the field at 41, names of 10 and 12 bytes and
    // five 4-byte numbers, Size() is 85 and the length 42.
    w.U16At(rdlenAt, static_cast<std::uint16_t>(w.Size() - rdlenAt - 2));
  }
  return w.Ok() ? w.Size() : 0;
}

}  // namespace vigrel::dns

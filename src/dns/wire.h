#pragma once
// The DNS wire format, read and written over raw bytes. Everything that
// comes from the network goes through Reader: a bounded cursor whose first
// failed read makes every later read a no-op returning zero, so a parser
// can never run past the end of a message. Nothing here allocates: names
// are decoded into fixed-size buffers and records are read as offsets into
// the message.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vigrel::dns {

namespace wire {

inline constexpr std::uint16_t TypeA = 1;
inline constexpr std::uint16_t TypeNS = 2;
inline constexpr std::uint16_t TypeCNAME = 5;
inline constexpr std::uint16_t TypeSOA = 6;
inline constexpr std::uint16_t TypeMX = 15;
inline constexpr std::uint16_t TypeTXT = 16;
inline constexpr std::uint16_t TypeAAAA = 28;
inline constexpr std::uint16_t TypeOPT = 41;
inline constexpr std::uint16_t ClassIN = 1;

inline constexpr std::uint8_t RcodeNoError = 0;
inline constexpr std::uint8_t RcodeFormErr = 1;
inline constexpr std::uint8_t RcodeServFail = 2;
inline constexpr std::uint8_t RcodeNXDomain = 3;
inline constexpr std::uint8_t RcodeNotImp = 4;

inline constexpr std::uint16_t FlagQR = 0x8000;
inline constexpr std::uint16_t FlagAA = 0x0400;
inline constexpr std::uint16_t FlagTC = 0x0200;
inline constexpr std::uint16_t FlagRD = 0x0100;
inline constexpr std::uint16_t FlagRA = 0x0080;

inline constexpr std::size_t HeaderLen = 12;
inline constexpr std::size_t MaxMessage = 65535;
inline constexpr std::size_t MaxName = 255;   // uncompressed wire form, root byte included
inline constexpr std::size_t MaxLabel = 63;
// Compression pointers must point strictly backwards, which already rules
// out loops; the hop limit bounds the work on a chain of them.
inline constexpr int MaxPointerHops = 32;

// UDP reply sizes: the classic limit, and the cap on what a client's EDNS
// buffer size can raise it to.
inline constexpr std::size_t ClassicUDP = 512;
inline constexpr std::size_t MaxEDNSUDP = 4096;
static_assert(ClassicUDP < MaxEDNSUDP && MaxEDNSUDP <= MaxMessage);

}  // namespace wire

// A bounded cursor over a message with a sticky error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> msg, std::size_t pos = 0) noexcept
      : msg_(msg), pos_(pos), ok_(pos <= msg.size()) {}

  std::uint8_t U8() noexcept;
  std::uint16_t U16() noexcept;
  std::uint32_t U32() noexcept;
  // The next n bytes (empty on failure).
  std::span<const std::uint8_t> Take(std::size_t n) noexcept;
  void Skip(std::size_t n) noexcept;
  void Fail() noexcept { ok_ = false; }

  bool Ok() const noexcept { return ok_; }
  std::size_t Pos() const noexcept { return pos_; }
  std::size_t Left() const noexcept { return ok_ ? msg_.size() - pos_ : 0; }
  std::span<const std::uint8_t> Message() const noexcept { return msg_; }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t pos_;
  bool ok_;
};

// Writes into a fixed buffer; running out of room is a sticky error.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> buf) noexcept : buf_(buf) {}
  void U8(std::uint8_t v) noexcept;
  void U16(std::uint16_t v) noexcept;
  void U32(std::uint32_t v) noexcept;
  void Bytes(std::span<const std::uint8_t> b) noexcept;
  void U16At(std::size_t off, std::uint16_t v) noexcept;
  bool Ok() const noexcept { return ok_; }
  std::size_t Size() const noexcept { return n_; }

 private:
  std::span<std::uint8_t> buf_;
  std::size_t n_ = 0;
  bool ok_ = true;
};

// A domain name in uncompressed wire form (labels and the root byte).
struct Name {
  std::uint8_t len = 1;  // bytes used in wire; 1 = the root name
  std::array<std::uint8_t, wire::MaxName> wire{};

  std::span<const std::uint8_t> Bytes() const noexcept { return {wire.data(), len}; }
  // Builds a name from dotted text ("example.com" or "example.com.").
  // Escapes are not interpreted; empty labels and over-long names fail.
  static std::optional<Name> FromText(std::string_view text);
};

// Case-insensitive (ASCII) comparison of two wire names.
bool NameEqualFold(const Name& a, const Name& b) noexcept;

// Appends the name in presentation form, lower-cased, without the final
// dot: "www.example.com"; the root name gives "". Bytes that are special
// in zone files are escaped as \c, unprintable ones as \DDD, so the text
// is always printable ASCII.
void AppendNormalized(const Name& n, std::string& out);

// Reads a possibly compressed name at the cursor into out (which may be
// null to skip it). The cursor moves past the name's in-place bytes.
bool ReadName(Reader& r, Name* out) noexcept;

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;

  bool QR() const noexcept { return flags & wire::FlagQR; }
  bool TC() const noexcept { return flags & wire::FlagTC; }
  bool RD() const noexcept { return flags & wire::FlagRD; }
  std::uint8_t Opcode() const noexcept { return (flags >> 11) & 0x0F; }
  std::uint8_t Rcode() const noexcept { return flags & 0x0F; }
};
bool ReadHeader(Reader& r, Header& h) noexcept;
std::optional<Header> ParseHeader(std::span<const std::uint8_t> msg) noexcept;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};
bool ReadQuestion(Reader& r, Question* q) noexcept;

// One resource record; rdata is an offset into the message.
struct Record {
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::uint32_t ttl = 0;
  std::size_t rdata = 0;
  std::uint16_t rdlen = 0;
};
// Reads (or skips) one record: owner name, fixed fields and the rdata
// length within the message. A and AAAA records must carry exactly 4 and
// 16 bytes of address, or they count as unreadable.
bool ReadRecord(Reader& r, Record* rec) noexcept;

// A message positioned past its question section.
struct Parsed {
  Header header;
  std::size_t answers = 0;  // offset of the answer section
};
// Parses the header and skips every question.
std::optional<Parsed> ParseToAnswers(std::span<const std::uint8_t> msg) noexcept;

// The largest reply that may go back over UDP for this query.
std::size_t udpLimit(std::span<const std::uint8_t> msg) noexcept;
// The class (sender's UDP payload size) of the first OPT record of the
// additional section, if there is one: both of the above from one scan.
std::optional<std::uint16_t> ednsSize(std::span<const std::uint8_t> msg) noexcept;
std::size_t udpLimitOf(std::optional<std::uint16_t> edns) noexcept;
// Whether the additional section carries an OPT record.
bool hasEDNS(std::span<const std::uint8_t> msg) noexcept;

// Whether answer is a response to query: QR set, the query's opcode, and
// the same first question (name ignoring letter case, type and class).
bool answersQuery(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) noexcept;

// Copies the query's question bytes over the answer's when the answer is
// a response to the same question (answersQuery) encoded in the same
// number of bytes, so the answer echoes the letter case the client used.
// Returns whether it did.
bool matchQuestion(std::span<std::uint8_t> answer, std::span<const std::uint8_t> query) noexcept;

// Removes every COOKIE option from the message's OPT record in place and
// returns the new length (the old one when there was none). A cookie
// belongs to one client and one server; an answer kept for everyone must
// not carry it.
std::size_t stripCookies(std::span<std::uint8_t> msg) noexcept;

// Cuts a reply longer than limit down to its header (TC set, one question
// at most, no records) in place. Returns the new length, or nullopt when
// the reply's header cannot be parsed (then nothing may be sent).
std::optional<std::size_t> truncate(std::span<std::uint8_t> reply, std::size_t len,
                                    std::size_t limit) noexcept;

// A query with the given ID, RD set and one question. Returns its length
// (0 if buf is too small).
std::size_t buildQuery(std::uint16_t id, const Question& q, std::span<std::uint8_t> buf) noexcept;

// An address record of a locally made answer; the owner is the question.
struct Answer {
  std::uint16_t type = wire::TypeA;
  std::uint16_t cls = wire::ClassIN;
  std::uint32_t ttl = 0;
  std::array<std::uint8_t, 16> addr{};
};

// Builds a locally made message: ID, opcode and RD from the request; QR
// and RA set; the given rcode; the question when given; the A and AAAA
// answers; with soa and a question, the block SOA in the authority
// section. Returns the length, or 0 when it does not fit.
std::size_t reply(const Header& req, const Question* q, std::uint8_t rcode,
                  std::span<const Answer> answers, bool soa, std::span<std::uint8_t> buf) noexcept;

}  // namespace vigrel::dns

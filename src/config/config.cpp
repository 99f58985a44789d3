// config.json: decoding onto the defaults, the fixed key order, damage
// recovery on reading and the backup on writing.
#include "config/config.h"

#include <openssl/sha.h>

#include "config/rawjson.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"

namespace vigrel::config {
namespace {

constexpr std::string_view kBakSuffix = ".bak";
constexpr std::string_view kDamagedSuffix = ".damaged";
constexpr std::string_view kPreviousDNSKey = "previousDns";
// The own copy's members.
constexpr std::string_view kOwnHash = "sha256";
// Holds the hash of the copy this one replaced, or an empty string when there was none to read.
constexpr std::string_view kOwnPrevious = "previous";
// Holds the configuration's text as one JSON string, not as a nested object, so its exact bytes
// can be hashed again.
constexpr std::string_view kOwnBytes = "config";

Error previousTooLarge() {
  return Errorf("previousDns: longer than {} bytes", Config::kMaxPreviousDNS);
}

std::filesystem::path sibling(const std::filesystem::path& dir, std::string_view suffix) {
  return dir / (std::string(kConfigFile) + std::string(suffix));
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // The digest is raw bytes that may include zeros, so its length is passed along; 32 bytes become
  // 64 hex digits.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// An absent key leaves out as it was. Decoding works on a copy, so out changes only once the whole
// envelope has been read.
Status readEnvelope(const Json& j, std::string_view key, std::optional<trust::Envelope>& out) {
  const Json* v = Field(j, key);
  if (!v) return Ok();
  trust::Envelope e = out.value_or(trust::Envelope{});
  if (auto st = trust::FromJson(*v, e); !st) return st;
  out = std::move(e);
  return Ok();
}

Status readSettings(const Json& j, std::string_view key, rules::Settings& out) {
  const Json* v = Field(j, key);
  if (!v) return Ok();
  return rules::FromJson(*v, out);
}

Status readRelease(const Json& j, std::optional<Release>& out) {
  const Json* v = Field(j, "release");
  if (!v) return Ok();
  if (!v->is_object()) return Failf("json: cannot unmarshal {} into field release", v->type_name());
  // The members are collected in a copy and stored at the end, so a bad one does not leave a
  // half-read release behind.
  Release r = out.value_or(Release{});
  if (auto st = readEnvelope(*v, "approval", r.approval); !st) return st;
  if (auto st = readEnvelope(*v, "policy", r.policy); !st) return st;
  if (auto st = ReadString(*v, "code", r.code); !st) return st;
  if (auto st = readEnvelope(*v, "guardian", r.guardian); !st) return st;
  out = std::move(r);
  return Ok();
}

// A null value is stored as an empty string, and other values that are not strings are an error.
// Entries are stored as they are met, so out may be partly filled on failure; DecodeConfig then
// discards the whole Config.
Status readAssignments(const Json& j, std::map<std::string, std::string>& out) {
  const Json* v = Field(j, "assignments");
  if (!v) return Ok();
  if (!v->is_object()) return Failf("json: cannot unmarshal {} into field assignments", v->type_name());
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()].clear();
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      return Failf("json: cannot unmarshal {} into field assignments of type string",
                   it.value().type_name());
    }
  }
  return Ok();
}

// Parts that are not set are left out, which readRelease takes as unset again.
Json releaseJson(const Release& r) {
  Json j = Json::object();
  if (r.approval) j["approval"] = trust::ToJson(*r.approval);
  if (r.policy) j["policy"] = trust::ToJson(*r.policy);
  if (!r.code.empty()) j["code"] = r.code;
  if (r.guardian) j["guardian"] = trust::ToJson(*r.guardian);
  return j;
}

// Hash and bytes go into one file in one atomic write, since ReadOwnCopy refuses a copy whose two
// halves disagree.
Status writeOwn(const std::filesystem::path& dir, const OwnCopy& own) {
  Json j = Json::object();
  j[kOwnHash] = own.hash;
  j[kOwnPrevious] = own.previous;
  j[kOwnBytes] = own.bytes;
  return WriteFileAtomic(sibling(dir, kOwnCopySuffix), EncodeJSON(j));
}

// Replaces the own copy with bytes (nothing when it holds them already);
// the backup becomes the copy replaced, or bytes.
Status replaceOwn(const std::filesystem::path& dir, std::string_view bytes, const std::string& hash,
                  Config::Backup backup) {
  auto cur = ReadOwnCopy(dir);
  // A copy that cannot be read or fails its hash is treated like a missing one: it is overwritten
  // and leaves no previous hash.
  const OwnCopy* old = cur && *cur ? &**cur : nullptr;
  if (old && old->hash == hash) {
    // The copy is not rewritten for equal content, as that would replace its recorded previous
    // hash with its own. The backup may still hold older bytes, so Replace writes it anyway.
    if (backup == Config::Backup::Replace) return WriteFileAtomic(sibling(dir, kBakSuffix), bytes);
    return Ok();
  }
  // old points into cur, which was read into memory, so its bytes are still there for the backup
  // after the file is replaced.
  if (auto st = writeOwn(dir, OwnCopy{std::string(bytes), hash, old ? old->hash : ""}); !st) return st;
  // Here a failed backup write is returned, because the caller asked for the backup to hold the
  // new bytes. In the Keep case below it is only logged.
  if (backup == Config::Backup::Replace) return WriteFileAtomic(sibling(dir, kBakSuffix), bytes);
  if (old) {
    if (auto st = WriteFileAtomic(sibling(dir, kBakSuffix), old->bytes); !st) {
      log::Printf("keeping the configuration's backup: {}", st.error());
    }
  }
  return Ok();
}

}  // namespace

std::string HashBytes(std::string_view bytes) { return sha256Hex(bytes); }

void KeepDamaged(const std::filesystem::path& dir, std::string_view bytes) {
  // The file has one fixed name, so newer damage replaces older. A failure is only logged, which
  // lets Load go on recovering.
  if (auto st = WriteFileAtomic(sibling(dir, kDamagedSuffix), bytes); !st) {
    log::Printf("keeping the damaged configuration: {}", st.error());
  }
}

// There are three outcomes: a copy, a success holding nothing when the file does not exist, and an
// error when it cannot be read or trusted by its hash. Callers therefore test both the result and
// the optional inside it.
Result<std::optional<OwnCopy>> ReadOwnCopy(const std::filesystem::path& dir) {
  const auto path = sibling(dir, kOwnCopySuffix);
  auto read = ReadFile(path);
  if (!read) {
    if (Is(read.error(), ErrFileNotFound)) return std::optional<OwnCopy>{};
    return Fail(std::move(read).error());
  }
  auto j = ParseJSON(*read);
  if (!j) return Fail(Wrap(j.error(), PathText(path)));
  OwnCopy own;
  // The first failure is carried down this chain, since each later step runs only while st is
  // good.
  Status st = j->is_object() ? Ok() : Failf("{}: not an object", PathText(path));
  if (st) st = ReadString(*j, kOwnHash, own.hash);
  if (st) st = ReadString(*j, kOwnPrevious, own.previous);
  if (st) st = ReadString(*j, kOwnBytes, own.bytes);
  if (!st) return Fail(std::move(st).error());
  if (own.hash != sha256Hex(own.bytes)) return Failf("{}: its hash does not match its content", PathText(path));
  return std::optional<OwnCopy>(std::move(own));
}

// The own copy is written before config.json. If the second write fails, the own copy already
// holds the new bytes while config.json still has the old ones. The hash returned can be compared
// with FileHash.
Result<std::string> SaveOwn(const std::filesystem::path& dir, std::string_view bytes, Config::Backup backup) {
  if (auto st = EnsurePrivateDir(dir); !st) return Fail(std::move(st).error());
  std::string hash = sha256Hex(bytes);
  if (auto st = replaceOwn(dir, bytes, hash, backup); !st) return Fail(std::move(st).error());
  if (auto st = WriteFileAtomic(dir / kConfigFile, bytes); !st) return Fail(std::move(st).error());
  return hash;
}

// Leaves config.json alone: bytes become the own copy, and the copy they replace, if any, becomes
// the backup.
Status AdoptOwn(const std::filesystem::path& dir, std::string_view bytes) {
  return replaceOwn(dir, bytes, sha256Hex(bytes), Config::Backup::Keep);
}

// Fields that are absent keep the defaults of a fresh Config. The first field of a wrong type
// fails the whole decoding, so no partly read configuration reaches a caller.
Result<Config> DecodeConfig(std::string_view bytes) {
  auto parsed = ParseJSON(bytes);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  Config c;
  // A document that is just null counts as an empty configuration, not as damage.
  if (j.is_null()) return c;
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into the configuration", j.type_name());
  Status st = ReadString(j, "api", c.api);
  if (st) st = ReadString(j, "token", c.token);
  if (st) st = ReadString(j, "deviceId", c.device_id);
  if (st) st = ReadString(j, "deviceName", c.device_name);
  if (st) st = readEnvelope(j, "policy", c.policy);
  if (st) st = readSettings(j, "settings", c.settings);
  if (st) st = ReadString(j, "pinSalt", c.pin_salt);
  if (st) st = ReadString(j, "pinHash", c.pin_hash);
  if (st) st = ReadString(j, "pinKdf", c.pin_kdf);
  if (st) st = ReadBool(j, "router", c.router);
  if (st) st = ReadInt(j, "policyInterval", c.policy_interval);
  if (st) st = ReadBool(j, "localOnly", c.local_only);
  if (st) st = readSettings(j, "localSettings", c.local_settings);
  if (st) st = readRelease(j, c.release);
  if (st) st = readAssignments(j, c.assignments);
  if (st) st = ReadStrings(j, "osUsers", c.os_users);
  if (st) st = ReadString(j, "hashKey", c.hash_key);
  if (!st) return Fail(std::move(st).error());
  // The DNS record is kept as written, so it is taken from the text rather
  // than from the parsed tree (which would renumber and reorder it).
  std::string_view text = bytes;
  if (HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // the parser skips a byte-order mark
  if (auto raw = detail::RawMember(text, kPreviousDNSKey)) c.previous_dns = detail::CompactJSON(*raw);
  // The limit is applied after compacting, so the indentation that Encode adds does not count
  // towards it.
  if (c.previous_dns.size() > Config::kMaxPreviousDNS) return Fail(previousTooLarge());
  // A refused address is replaced, not reported, so that the rest of the configuration still
  // loads.
  if (!ValidAPI(c.api)) c.api = std::string(DefaultAPI);
  return c;
}

Result<std::string> Config::Encode() const {
  Json j = Json::object();
  j["api"] = api;
  // Empty and false members are left out, whereas api, settings and localSettings are written each
  // time.
  if (!token.empty()) j["token"] = token;
  if (!device_id.empty()) j["deviceId"] = device_id;
  if (!device_name.empty()) j["deviceName"] = device_name;
  if (policy) j["policy"] = trust::ToJson(*policy);
  j["settings"] = rules::ToJson(settings);
  if (!pin_salt.empty()) j["pinSalt"] = pin_salt;
  if (!pin_hash.empty()) j["pinHash"] = pin_hash;
  if (!pin_kdf.empty()) j["pinKdf"] = pin_kdf;
  if (router) j["router"] = true;
  if (policy_interval != 0) j["policyInterval"] = policy_interval;
  if (local_only) j["localOnly"] = true;
  j["localSettings"] = rules::ToJson(local_settings);
  if (release) j["release"] = releaseJson(*release);
  if (!assignments.empty()) {
    Json a = Json::object();
    for (const auto& [user, profile] : assignments) a[user] = profile;
    j["assignments"] = std::move(a);
  }
  if (!os_users.empty()) j["osUsers"] = os_users;
  if (!hash_key.empty()) j["hashKey"] = hash_key;
  std::string out = EncodeJSONIndent(j);
  if (previous_dns.empty()) return out;
  // The record is the last key: written from its text into the indented
  // document in place of the closing "\n}".
  if (HasPrefix(previous_dns, "\xEF\xBB\xBF")) return Failf("previousDns: not a JSON value");
  if (previous_dns.size() > kMaxPreviousDNS) return Fail(previousTooLarge());
  // The parsed value is thrown away; parsing only proves that the text is valid JSON, as it is
  // spliced in unparsed and a bad record would spoil the whole document.
  if (auto v = ParseJSON(previous_dns); !v) return Fail(Wrap(v.error(), "previousDns"));
  // Removes the closing newline and brace. The object holds at least api, so the comma added next
  // always follows a member.
  out.resize(out.size() - 2);
  out += ",\n  \"";
  out += kPreviousDNSKey;
  out += "\": ";
  // Level 1 matches the depth of a member of the outermost object.
  detail::AppendIndented(out, previous_dns, 1);
  out += "\n}";
  return out;
}

Result<std::string> Config::Save(const std::filesystem::path& dir, Backup backup) const {
  if (auto st = EnsurePrivateDir(dir); !st) return Fail(std::move(st).error());
  auto bytes = Encode();
  if (!bytes) return Fail(std::move(bytes).error());
  const auto path = dir / kConfigFile;
  if (backup == Backup::Replace) {
    // The backup is written first and its failure ends the save, so config.json is not changed
    // while the backup still holds older content.
    if (auto st = WriteFileAtomic(sibling(dir, kBakSuffix), *bytes); !st) return Fail(std::move(st).error());
    if (auto st = WriteFileAtomic(path, *bytes); !st) return Fail(std::move(st).error());
    return sha256Hex(*bytes);
  }
  // The agent's own copy is the backup wherever an agent has run: config.json
  // may hold an edit it has not judged yet. Otherwise only a file that
  // decodes becomes the backup: saving over a damaged file must not replace
  // a good backup with the damage.
  if (auto own = ReadOwnCopy(dir); own && *own) {
    if (auto st = WriteFileAtomic(sibling(dir, kBakSuffix), (*own)->bytes); !st) {
      log::Printf("keeping the configuration's backup: {}", st.error());
    }
  } else if (auto current = ReadFile(path); current && DecodeConfig(*current)) {
    if (auto st = WriteFileAtomic(sibling(dir, kBakSuffix), *current); !st) {
      log::Printf("keeping the configuration's backup: {}", st.error());
    }
  }
  // Reached even when the backup above could not be written, as that failure is only logged.
  if (auto st = WriteFileAtomic(path, *bytes); !st) return Fail(std::move(st).error());
  return sha256Hex(*bytes);
}

// Tries config.json, then the agent's own copy, then the backup, and last the defaults. Damage
// therefore still gives a success, and recovered, which may be null, is the only way the caller
// learns of it.
Result<Config> Load(const std::filesystem::path& dir, std::string* recovered) {
  const auto path = dir / kConfigFile;
  auto read = ReadFile(path);
  if (!read) {
    // A missing file quietly gives the defaults. Other read errors are returned, so a file that
    // cannot be opened is not taken for an absent one.
    if (Is(read.error(), ErrFileNotFound)) return Config{};
    return Fail(std::move(read).error());
  }
  const std::string& bytes = *read;
  auto decoded = DecodeConfig(bytes);
  if (decoded) return decoded;
  // Damage never stops protection: keep the bytes for a look later and
  // carry on with the last good configuration, or the defaults.
  const auto damaged = sibling(dir, kDamagedSuffix);
  KeepDamaged(dir, bytes);
  auto say = [&](std::string_view loaded) {
    if (recovered) {
      *recovered = fmt::format("{} is damaged ({}); kept it as {} and loaded {}", path.string(),
                               decoded.error(), damaged.string(), loaded);
    }
  };
  if (auto own = ReadOwnCopy(dir); own && *own) {
    // A matching hash shows only that the copy is intact, so it must still decode before it is
    // used.
    if (auto c = DecodeConfig((*own)->bytes)) {
      say("the agent's own copy " + sibling(dir, kOwnCopySuffix).string());
      return c;
    }
  }
  const auto bak = sibling(dir, kBakSuffix);
  if (auto backup = ReadFile(bak)) {
    if (auto c = DecodeConfig(*backup)) {
      say("the backup " + bak.string());
      return c;
    }
  }
  say("the defaults");
  // Load does not rewrite config.json, so the same damage is met again on the next call until
  // something saves over it.
  return Config{};
}

std::string FileHash(const std::filesystem::path& dir) {
  auto bytes = ReadFile(dir / kConfigFile);
  // An empty result means the file is missing or unreadable. An existing but empty file still has
  // a hash of 64 digits, so the two cases stay distinct.
  if (!bytes) return {};
  return sha256Hex(*bytes);
}

}  // namespace vigrel::config

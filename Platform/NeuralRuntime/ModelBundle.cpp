/*
 * Parses and writes the line-based manifest of a model bundle, and reads bundle files with
 * bounded, checked reads. parse walks the text one line at a time: the first line that holds
 * something must be the format tag with version 1, and the lines after it may be backend,
 * metadata, function, default-function, input/output and state entries, each checked against name
 * rules and size caps. Input and output lines belong to the most recent function line. After the
 * last line, parse fills in the default function and checks the rules that span entries. serialize
 * writes the parsed form back in the same grammar, and read runs readBundleFile and parse on a
 * bundle folder.
 */
#include "Platform/NeuralRuntime/ModelBundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "Platform/NeuralRuntime/ModelError.hpp"

namespace platform {

namespace {

// Every per-line error becomes corruptBundle with the 1-based line number in the message.
[[noreturn]] void corrupt(std::size_t line, const std::string& why) {
  throw ModelError(ModelError::Code::corruptBundle, "manifest line " + std::to_string(line) + ": " + why);
}

// Names of 1 to 256 characters; unlike file names, they may contain ':' and '/'.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// A plain file name inside the bundle folder: no separators, no "." or "..".
bool validFileName(std::string_view s) {
  // The explicit "." and ".." checks are needed because '.' on its own is an allowed character.
  if (s.empty() || s.size() > 255 || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Keeps empty pieces: "2x" gives ["2", ""] and "" gives [""], so the callers reject them as bad
// dimensions.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// Splits on runs of spaces and tabs and drops empty pieces, so every token has at least one
// character.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<int64_t> number(std::string_view s) {
  // Unsigned decimal only; at most 12 digits keeps the value under 10^12, far inside int64_t.
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::vector<int64_t> parseFixed(std::string_view s, std::size_t line) {
  // "scalar" is the rank-0 shape: an empty list of dimensions.
  if (s == "scalar") return {};
  // "2x3" splits into "2" and "3" and gives {2, 3}.
  auto parts = split(s, 'x');
  if (parts.size() > BundleManifest::maxRank) corrupt(line, "rank above " + std::to_string(BundleManifest::maxRank));
  std::vector<int64_t> shape;
  int64_t elements = 1;
  for (auto p : parts) {
    auto n = number(p);
    // Zero is refused for fixed dimensions; only range lower bounds may be 0.
    if (!n || *n < 1 || *n > BundleManifest::maxDimension) corrupt(line, "bad dimension '" + std::string(p) + "'");
    elements *= *n;
    // The running product is checked after each dimension, so an oversized shape is reported at
    // the dimension that pushes it past maxElements.
    if (elements > BundleManifest::maxElements) corrupt(line, "shape too large");
    shape.push_back(*n);
  }
  return shape;
}

ShapeConstraint parseShape(std::string_view s, std::size_t line) {
  // An example of the enumerated form is "1x3|2x3": each option is a fixed shape, all of them must
  // have the same rank, and the first becomes the default shape.
  if (s.find('|') != std::string_view::npos) {
    ShapeConstraint c;
    c.kind = ShapeConstraint::Kind::enumerated;
    auto options = split(s, '|');
    if (options.size() > BundleManifest::maxEnumeratedShapes) corrupt(line, "too many enumerated shapes");
    for (auto o : options) c.enumeratedShapes.push_back(parseFixed(o, line));
    for (const auto& e : c.enumeratedShapes) {
      if (e.size() != c.enumeratedShapes.front().size()) corrupt(line, "enumerated shapes differ in rank");
    }
    c.shape = c.enumeratedShapes.front();
    return c;
  }
  // In the range form each dimension is either fixed or "lo..hi" with an optional hi. For example,
  // "1..8x3" gives ranges [1,8] and [3,3], and the default shape is {1, 3}.
  if (s.find("..") != std::string_view::npos) {
    ShapeConstraint c;
    c.kind = ShapeConstraint::Kind::range;
    auto parts = split(s, 'x');
    if (parts.size() > BundleManifest::maxRank) corrupt(line, "rank above " + std::to_string(BundleManifest::maxRank));
    for (auto p : parts) {
      ShapeConstraint::SizeRange r;
      auto dots = p.find("..");
      if (dots == std::string_view::npos) {
        auto n = number(p);
        if (!n || *n < 1 || *n > BundleManifest::maxDimension) corrupt(line, "bad dimension '" + std::string(p) + "'");
        r.lower = *n;
        r.upper = *n;
      } else {
        auto lo = number(p.substr(0, dots));
        auto hiText = p.substr(dots + 2);
        // The lower bound may be 0 here; an empty lower text fails number and is rejected.
        if (!lo || *lo > BundleManifest::maxDimension) corrupt(line, "bad range '" + std::string(p) + "'");
        r.lower = *lo;
        // An empty upper text, as in "2..", leaves upper unset, meaning no upper bound.
        if (!hiText.empty()) {
          auto hi = number(hiText);
          if (!hi || *hi < *lo || *hi > BundleManifest::maxDimension) corrupt(line, "bad range '" + std::string(p) + "'");
          r.upper = *hi;
        }
      }
      c.sizeRanges.push_back(r);
      // The default shape uses max(lower, 1), so "0..x3" gives {1, 3}.
      c.shape.push_back(std::max<int64_t>(r.lower, 1));
    }
    return c;
  }
  return ShapeConstraint::fixedShape(parseFixed(s, line));
}

// Writes a constraint back in the text that parseShape reads; serialize relies on this for input,
// output and state lines.
std::string shapeConstraintText(const ShapeConstraint& c) {
  switch (c.kind) {
    case ShapeConstraint::Kind::fixed: return shapeText(c.shape);
    case ShapeConstraint::Kind::enumerated: {
      std::string out;
      for (std::size_t i = 0; i < c.enumeratedShapes.size(); ++i) {
        if (i) out += '|';
        out += shapeText(c.enumeratedShapes[i]);
      }
      return out;
    }
    case ShapeConstraint::Kind::range: {
      std::string out;
      for (std::size_t i = 0; i < c.sizeRanges.size(); ++i) {
        if (i) out += 'x';
        const auto& r = c.sizeRanges[i];
        out += std::to_string(r.lower) + "..";
        // A range without an upper bound is written as "lo..", as parseShape reads it.
        if (r.upper) out += std::to_string(*r.upper);
      }
      return out;
    }
  }
  return {};
}

// Reads "name type shape" from t[first...].
FeatureDescription parseFeature(const std::vector<std::string_view>& t, std::size_t first, std::size_t line) {
  // Needs three tokens starting at first; callers also check the total token count for their own
  // entry.
  if (t.size() < first + 3) corrupt(line, "expected: name type shape");
  FeatureDescription f;
  if (!validName(t[first])) corrupt(line, "bad feature name");
  f.name = std::string(t[first]);
  auto type = dataTypeFromName(t[first + 1]);
  if (!type) corrupt(line, "unknown data type '" + std::string(t[first + 1]) + "'");
  f.multiArrayConstraint.dataType = *type;
  f.multiArrayConstraint.shapeConstraint = parseShape(t[first + 2], line);
  return f;
}

}  // namespace

BundleManifest BundleManifest::parse(std::string_view text) {
  // The size and NUL checks run before any splitting, so oversized or binary input is refused at
  // once.
  if (text.size() > maxManifestBytes) throw ModelError(ModelError::Code::corruptBundle, "manifest too large");
  if (text.find('\0') != std::string_view::npos) throw ModelError(ModelError::Code::corruptBundle, "manifest is not text");
  BundleManifest m;
  m.functions.clear();
  bool sawHeader = false, sawBackend = false;
  Function* current = nullptr;
  std::set<std::string> stateNames;
  std::size_t featureCount = 0;
  std::size_t lineNo = 0;
  // lineNo counts blank and comment lines too, so error messages point at the line in the file.
  for (auto raw : split(text, '\n')) {
    ++lineNo;
    if (raw.size() > maxLineBytes) corrupt(lineNo, "line too long");
    // Strips a CR so that files with CRLF line endings parse the same as LF files.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    auto t = tokens(raw);
    // t[0] cannot be empty because tokens drops empty pieces, so front() is valid here.
    if (t.empty() || t[0].front() == '#') continue;
    const auto key = t[0];
    if (!sawHeader) {
      // The header must be exactly the format tag followed by a version token.
      if (key != formatTag || t.size() != 2) corrupt(lineNo, "not a model bundle manifest");
      auto v = number(t[1]);
      if (!v || *v != 1) corrupt(lineNo, "unsupported manifest version '" + std::string(t[1]) + "'");
      m.version = static_cast<int>(*v);
      sawHeader = true;
    } else if (key == "backend") {
      if (sawBackend) corrupt(lineNo, "backend given twice");
      sawBackend = true;
      if (t.size() == 2 && t[1] == "onnx") {
        m.backend = Backend::onnx;
      } else if (t.size() == 3 && t[1] == "scripted" && validName(t[2])) {
        m.backend = Backend::scripted;
        m.scriptedName = std::string(t[2]);
      } else {
        corrupt(lineNo, "unknown backend");
      }
    } else if (key == "metadata") {
      if (t.size() < 2 || !validName(t[1])) corrupt(lineNo, "bad metadata key");
      if (m.metadata.size() >= maxFeatures) corrupt(lineNo, "too much metadata");
      // The value is the rest of the line after the key, spaces included.
      auto rest = raw.substr(static_cast<std::size_t>(t[1].data() + t[1].size() - raw.data()));
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      m.metadata.emplace_back(std::string(t[1]), std::string(rest));
    } else if (key == "function") {
      // The file token is either "-" (no network file) or a plain file name inside the bundle.
      if (t.size() != 3 || !validName(t[1])) corrupt(lineNo, "expected: function name file");
      if (t[2] != "-" && !validFileName(t[2])) corrupt(lineNo, "bad network file name");
      if (m.functions.size() >= maxFunctions) corrupt(lineNo, "too many functions");
      for (const auto& f : m.functions) {
        if (f.name == t[1]) corrupt(lineNo, "function given twice");
      }
      m.functions.push_back(Function{std::string(t[1]), std::string(t[2]), {}, {}});
      // The input and output lines that follow attach to this function until the next function
      // line.
      current = &m.functions.back();
    } else if (key == "default-function") {
      // At most one default-function line; checking that it names a declared function waits until
      // every line has been read.
      if (t.size() != 2 || !validName(t[1]) || !m.defaultFunction.empty()) corrupt(lineNo, "bad default-function");
      m.defaultFunction = std::string(t[1]);
    } else if (key == "input" || key == "output") {
      if (!current) {
        // A feature line before any function line creates an implicit "main" with "model.onnx";
        // once a function exists, current is set, so this branch is reached only before the first
        // function line.
        if (!m.functions.empty()) corrupt(lineNo, "feature outside a function");
        // A single-function bundle may leave its function implicit.
        m.functions.push_back(Function{"main", "model.onnx", {}, {}});
        current = &m.functions.back();
      }
      // One counter covers the features of every function and the states, so maxFeatures caps the
      // whole manifest.
      if (++featureCount > maxFeatures) corrupt(lineNo, "too many features");
      if (t.size() != 4) corrupt(lineNo, "expected: " + std::string(key) + " name type shape");
      auto f = parseFeature(t, 1, lineNo);
      auto& list = key == "input" ? current->inputs : current->outputs;
      // A name must be unique across both the inputs and the outputs of its function; different
      // functions may reuse it.
      for (const auto& g : current->inputs) {
        if (g.name == f.name) corrupt(lineNo, "feature '" + f.name + "' given twice");
      }
      for (const auto& g : current->outputs) {
        if (g.name == f.name) corrupt(lineNo, "feature '" + f.name + "' given twice");
      }
      list.push_back(std::move(f));
    } else if (key == "state") {
      if (t.size() != 5) corrupt(lineNo, "expected: state name type shape update-output");
      if (++featureCount > maxFeatures) corrupt(lineNo, "too many features");
      // The fifth token names the output that carries the state's next value.
      State s{parseFeature(t, 1, lineNo), std::string(t[4])};
      if (s.description.multiArrayConstraint.shapeConstraint.kind != ShapeConstraint::Kind::fixed) {
        corrupt(lineNo, "a state needs a fixed shape");
      }
      if (!validName(s.updateOutput)) corrupt(lineNo, "bad state output name");
      // State names are unique across the bundle; the set makes the check for repeats logarithmic
      // in the number of states.
      if (!stateNames.insert(s.description.name).second) corrupt(lineNo, "state given twice");
      m.states.push_back(std::move(s));
    } else {
      corrupt(lineNo, "unknown entry '" + std::string(key) + "'");
    }
  }
  if (!sawHeader) throw ModelError(ModelError::Code::corruptBundle, "empty manifest");
  if (!sawBackend) throw ModelError(ModelError::Code::corruptBundle, "manifest names no backend");
  if (m.functions.empty()) throw ModelError(ModelError::Code::corruptBundle, "manifest declares no function");
  // Without a default-function line, the first declared function becomes the default.
  if (m.defaultFunction.empty()) {
    m.defaultFunction = m.functions.front().name;
  } else if (!m.function(m.defaultFunction)) {
    throw ModelError(ModelError::Code::corruptBundle, "default function '" + m.defaultFunction + "' not declared");
  }
  for (const auto& f : m.functions) {
    if (f.outputs.empty()) throw ModelError(ModelError::Code::corruptBundle, "function '" + f.name + "' has no output");
    // ONNX functions need a file and scripted ones need "-": onnx with "-" or scripted with a file
    // name is refused.
    if ((m.backend == Backend::onnx) == (f.file == "-")) {
      throw ModelError(ModelError::Code::corruptBundle, "function '" + f.name + "' has no usable network file");
    }
    // No input or output of any function may share a name with a state or with its update output.
    for (const auto& s : m.states) {
      for (const auto& list : {&f.inputs, &f.outputs}) {
        for (const auto& g : *list) {
          if (g.name == s.description.name || g.name == s.updateOutput) {
            throw ModelError(ModelError::Code::corruptBundle, "feature '" + g.name + "' is also a state");
          }
        }
      }
    }
  }
  return m;
}

// Linear search; returns null for an unknown name.
const BundleManifest::Function* BundleManifest::function(const std::string& name) const {
  for (const auto& f : functions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Writes the header, backend, metadata, states, default function and then each function with its
// inputs and outputs, in the grammar parse reads; comments and blank lines are not written.
std::string BundleManifest::serialize() const {
  std::ostringstream out;
  out << formatTag << ' ' << version << '\n';
  out << "backend " << (backend == Backend::onnx ? std::string("onnx") : "scripted " + scriptedName) << '\n';
  for (const auto& [k, v] : metadata) out << "metadata " << k << ' ' << v << '\n';
  for (const auto& s : states) {
    out << "state " << s.description.name << ' ' << dataTypeName(s.description.multiArrayConstraint.dataType) << ' '
        << shapeConstraintText(s.description.multiArrayConstraint.shapeConstraint) << ' ' << s.updateOutput << '\n';
  }
  // After parse the default function is never empty, so this line is written for every parsed
  // manifest.
  if (!defaultFunction.empty()) out << "default-function " << defaultFunction << '\n';
  for (const auto& f : functions) {
    out << "function " << f.name << ' ' << f.file << '\n';
    for (const auto& [word, list] : {std::pair{"input", &f.inputs}, std::pair{"output", &f.outputs}}) {
      for (const auto& g : *list) {
        out << word << ' ' << g.name << ' ' << dataTypeName(g.multiArrayConstraint.dataType) << ' '
            << shapeConstraintText(g.multiArrayConstraint.shapeConstraint) << '\n';
      }
    }
  }
  return out.str();
}

std::string readBundleFile(const std::filesystem::path& folder, const std::string& name, std::size_t limit,
                           ModelError::Code missing) {
  const auto path = folder / name;
  // O_NOFOLLOW: a link inside a downloaded bundle must not point the runtime at other files.
  // O_NONBLOCK: opening a FIFO returns at once (and is refused below) instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // Missing files take the caller's code, so a missing manifest and a missing network file can
    // report different errors.
    if (err == ENOENT || err == ENOTDIR) throw ModelError(missing, path.string());
    // These errno values count as transient and may work on retry; every other open failure counts
    // as a corrupt bundle.
    if (err == EIO || err == ENOMEM || err == EMFILE || err == ENFILE || err == EAGAIN || err == EINTR ||
        err == ETIMEDOUT || err == ENOBUFS) {
      throw ModelError(ModelError::Code::transientFailure, path.string() + ": " + std::strerror(err));
    }
    throw ModelError(ModelError::Code::corruptBundle, path.string() + ": " + std::strerror(err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ModelError(ModelError::Code::transientFailure, path.string() + ": " + std::strerror(errno));
  // fstat runs on the open descriptor, so the file that is checked is the file that is read.
  if (!S_ISREG(st.st_mode)) throw ModelError(ModelError::Code::corruptBundle, path.string() + " is not a file");
  // The O_NONBLOCK used for opening is cleared so that the reads below block as usual.
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw ModelError(ModelError::Code::transientFailure, path.string() + ": " + std::strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > limit) throw ModelError(ModelError::Code::corruptBundle, path.string() + " is too large");
  std::string data;
  try {
    // A failed allocation for a large file is reported as transient rather than as a corrupt
    // bundle.
    data.resize(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    throw ModelError(ModelError::Code::transientFailure, path.string() + ": out of memory");
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      throw ModelError(ModelError::Code::transientFailure, path.string() + ": " + std::strerror(errno));
    }
    // The file is read only up to its size at fstat; a file that got shorter in the meantime
    // fails, and bytes added later are not read.
    if (n == 0) throw ModelError(ModelError::Code::transientFailure, path.string() + ": file shrank while read");
    done += static_cast<std::size_t>(n);
  }
  return data;
}

BundleManifest BundleManifest::read(const std::filesystem::path& bundle, const char* fileName) {
  std::error_code ec;
  // Errors while checking the folder are put into ec and end as bundleNotFound, as a path that is
  // not a directory does.
  if (!std::filesystem::is_directory(bundle, ec)) throw ModelError(ModelError::Code::bundleNotFound, bundle.string());
  return parse(readBundleFile(bundle, fileName, maxManifestBytes));
}

}  // namespace platform

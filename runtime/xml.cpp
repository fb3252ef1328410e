// XML document wrapper over pugixml.
//
// The document object of the original design could hold elements that are not
// yet in the tree; pugixml cannot, so xml_CreateElement parks new elements
// under a hidden holder element of the same document until they are appended
// (moving a node keeps its identity, so the caller's handle stays good). The
// holder is never saved and never seen as the root.
#include "runtime/xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <sstream>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

// Wraps pugixml behind small node handles and one shared error code, taking Latin-1 text from
// callers and keeping UTF-8 in the tree. Calls that create, append or find nodes test the code in
// g first and do nothing while it is negative, so a chain of them can be checked once at its end;
// xml_CreateDocument and xml_ClearError set it back to 0. Loading reads the whole file, picks an
// encoding, checks UTF-8 and then parses; saving prints the top-level nodes into a string and
// writes that. Handles point straight into the tree and die with their node or document.
struct XmlDocument {
  pugi::xml_document doc;
  pugi::xml_node holder;  // detached elements wait here
};

// Deleting needs the full type, which is defined here. It frees the whole tree, so handles taken
// from this document must not be used afterwards.
void XmlDocumentDeleter::operator()(XmlDocument* doc) const { delete doc; }

// Conversions between the wrapper's handles and pugixml's.
struct XmlAccess {
  // The handle keeps pugixml's internal pointer, so copying a handle never copies a node, and an
  // empty pugixml node gives a handle holding a null pointer.
  static XmlNode Of(pugi::xml_node n) {
    XmlNode x;
    x.node_ = n.internal_object();
    return x;
  }
  static XmlNode Of(pugi::xml_attribute a) {
    XmlNode x;
    x.attr_ = a.internal_object();
    return x;
  }
  // Rebuilds the pugixml object from the stored pointer. An attribute handle has no node pointer,
  // so here it yields an empty node, on which pugixml calls fail quietly.
  static pugi::xml_node Node(XmlNode x) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(x.node_)); }
  static pugi::xml_attribute Attr(XmlNode x) {
    return pugi::xml_attribute(static_cast<pugi::xml_attribute_struct*>(x.attr_));
  }
};

namespace {

// Both sizes count a terminating NUL, so a stored message has at most 255 characters and the
// combined text at most 1023.
constexpr size_t kMessageSize = 256;
constexpr size_t kErrorTextSize = 1024;
// The name is never compared: the holder is recognised by node identity, so an element of the same
// name in a loaded file is still treated as an ordinary one.
constexpr const char* kHolderName = "tamux-detached-elements";

// One instance serves all documents, so a failure on one document also stops the calls on the
// others until the code is cleared.
struct State {
  int32_t code = 0;
  std::string message;
  std::string contextFile;
  std::string contextSection;
  std::string errorText;
  // Results of the last conversion in each of the two slots; a pointer handed out stays good until
  // the next conversion into the same slot.
  std::string conv[2];
  // Reported sizes only, in characters; the strings above manage their own memory and do not
  // depend on them.
  int capacity[2] = {1024, 1024};
} g;

// With size 256 a text of 255 characters is returned whole and one of 256 loses its last
// character.
std::string Cut(const std::string& text, size_t size) { return text.size() < size ? text : text.substr(0, size - 1); }

const char* Safe(const char* text) { return text ? text : ""; }

// printf into a std::string; the texts given are data, always passed as "%s".
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // The first call only measures, the second writes. The arguments pass through C varargs, so
  // callers must hand over c_str() pointers and plain numbers, not std::string objects.
  int n = std::snprintf(nullptr, 0, format, args...);
  if (n < 0) return format;
  // The string's own terminator takes snprintf's NUL.
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

// Replaces both code and message. The first failure normally survives because later calls return
// on Failed() before they could record another.
void Record(int32_t code, const std::string& message) {
  g.code = code;
  g.message = Cut(message, kMessageSize);
}

// Only negative codes block; a positive code leaves a message but lets the following calls run.
bool Failed() { return g.code < 0; }

// Counts the bytes from 0x80 up first, since each of them grows to two, and so allocates the exact
// length once. Byte 0xE9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29. A null text
// gives an empty string.
std::string Latin1ToUtf8(const char* text) {
  const char* s = Safe(text);
  const size_t n = std::strlen(s);
  size_t high = 0;
  for (size_t i = 0; i < n; i++) high += static_cast<unsigned char>(s[i]) >= 0x80;
  std::string out(n + high, '\0');
  char* o = out.data();
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to Latin-1; characters beyond it (and broken sequences) become '?'.
std::string Utf8ToLatin1(const char* text) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(Safe(text));
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
      p++;
      continue;
    }
    // The lead byte gives the expected length; a stray continuation byte (0x80-0xBF) gets length 1
    // and so ends as '?'.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
    int i = 1;
    // The terminating NUL is not a continuation byte, so a sequence cut off at the end of the text
    // stops the loop before it reads further.
    for (; i < len && (p[i] & 0xC0) == 0x80; i++) cp = (cp << 6) | (p[i] & 0x3Fu);
    // One '?' stands for a whole character: 0xC3 0xA9 gives 0xE9, while the three bytes 0xE2 0x82
    // 0xAC give 0x20AC, beyond Latin-1, and a single '?'.
    out += (len > 1 && i == len && cp <= 0xFF) ? static_cast<char>(cp) : '?';
    // Advances only over the bytes that belonged together, so 0xC3 followed by 'A' gives '?' and
    // then 'A'.
    p += i;
  }
  return out;
}

// True when every character can stand in an XML 1.0 document.
bool XmlLegal(const char* text) {
  // Of the control characters only tab, line feed and carriage return pass. Bytes from 0x80 up
  // pass as well, being Latin-1 characters that are converted later. Null counts as an empty,
  // legal text.
  for (const char* p = Safe(text); *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Made on first use as a top-level child of the document, which is why code that walks the top
// level has to step over it.
pugi::xml_node Holder(XmlDocument* doc) {
  if (!doc->holder) doc->holder = doc->doc.append_child(kHolderName);
  return doc->holder;
}

// Fills one conversion slot and updates its reported capacity. That must exceed the text length:
// 1023 characters leave 1024, while 1024 characters raise it to 2048. It does not shrink until
// xml_CreateDocument resets it.
const char* BstrInto(int which, const char* text) {
  g.conv[which] = Latin1ToUtf8(text);
  // The capacity grows in steps of 1024 characters until the text fits.
  int chars = static_cast<int>(std::strlen(Safe(text)));
  while (g.capacity[which] <= chars) g.capacity[which] += 1024;
  return g.conv[which].c_str();
}

pugi::xml_node NodeOf(XmlNode n) { return XmlAccess::Node(n); }

// Parse errors without a code of their own keep pugixml's status number, OR-ed into the base code,
// so a caller can still tell them apart.
int32_t ParseCode(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_ok: return 0;
    case pugi::status_file_not_found: return XML_E_FILE_NOT_FOUND;
    case pugi::status_out_of_memory: return XML_E_OUTOFMEMORY;
    case pugi::status_no_document_element: return XML_E_NO_ROOT;
    default: return XML_E_PARSE_BASE | static_cast<int32_t>(status);
  }
}

// Line and column (from 1) of a byte offset.
std::pair<int, int> LineColumn(const std::vector<uint8_t>& bytes, ptrdiff_t offset) {
  int line = 1, column = 1;
  for (ptrdiff_t i = 0; i < offset && i < static_cast<ptrdiff_t>(bytes.size()); i++) {
    if (bytes[static_cast<size_t>(i)] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  return {line, column};
}

// The encoding a document's declaration names.
pugi::xml_encoding DeclaredEncoding(const pugi::xml_document& doc) {
  // Used when saving. Only the first declaration counts; without one, or with a name not listed
  // here, the output is UTF-8.
  for (pugi::xml_node n : doc.children()) {
    if (n.type() != pugi::node_declaration) continue;
    std::string enc = n.attribute("encoding").value();
    for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (enc == "iso-8859-1" || enc == "latin1" || enc == "latin-1" || enc == "iso_8859-1") return pugi::encoding_latin1;
    if (enc == "utf-16") return pugi::encoding_utf16_le;
    return pugi::encoding_utf8;
  }
  return pugi::encoding_utf8;
}

// Runs an XPath query from the node; a malformed query is a recorded failure.
pugi::xpath_node Select(pugi::xml_node node, const std::string& query, pugi::xpath_variable_set* vars,
                        const std::string& what) {
  // A malformed query shows in one of two ways, depending on how pugixml was built: as an
  // exception or as a query object that tests false. Both are recorded alike. An expression that
  // does not yield nodes, such as count(x), throws as well. Finding nothing is no failure and just
  // gives an empty result.
  try {
    pugi::xpath_query q(query.c_str(), vars);
    if (!q) {
      Record(XML_E_BAD_QUERY, Format("%s('%s') failed 0x%x", what.c_str(), query.c_str(),
                                     static_cast<uint32_t>(XML_E_BAD_QUERY)));
      return {};
    }
    return q.evaluate_node(node);
  } catch (const std::exception&) {
    Record(XML_E_BAD_QUERY,
           Format("%s('%s') failed 0x%x", what.c_str(), query.c_str(), static_cast<uint32_t>(XML_E_BAD_QUERY)));
    return {};
  }
}

// An XML name without a colon, in ASCII: as an XPath expression it selects
// the child elements of that name and nothing else.
bool IsNcName(const char* s) {
  unsigned char c = static_cast<unsigned char>(*s);
  // The test on 0x80 is needed beside isalpha, whose answer for high bytes depends on the locale.
  // An empty string, "." and ".." fail here and so are treated as XPath by xml_FindByName.
  if (!(std::isalpha(c) || c == '_') || c >= 0x80) return false;
  for (const char* p = s + 1; *p; p++) {
    c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || !(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

// An element or attribute name that code (never a file) supplies.
bool PlainName(const char* name) {
  // Keeps out blanks, quotes, brackets and slashes. xml_FindByAttribute relies on this, since it
  // pastes the names directly into its query text.
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':')) return false;
  }
  return true;
}

// Reads the whole file at path into bytes, refusing one larger than
// XML_MAX_FILE_SIZE before allocating anything for it. 0 read; 1 no such file
// (state XML_E_FILE_NOT_FOUND); -1 with the failure recorded.
int ReadBounded(const char* path, std::vector<uint8_t>* bytes) {
  platform::File file;
  // Stays -1 when the open fails, so a failed open and a failed size query share the error branch
  // below.
  int64_t size = -1;
  if (file.OpenRead(path, true)) size = file.Size();
  if (size < 0) {
    // Read before anything else runs, as later calls could replace the error number.
    uint32_t err = platform::GetLastError();
    if (err == platform::ERR_FILE_NOT_FOUND || err == platform::ERR_PATH_NOT_FOUND) {
      Record(XML_E_FILE_NOT_FOUND, Format("Xml Load Failed (%s), File Not Found", path));
      return 1;
    }
    int32_t code = err == platform::ERR_ACCESS_DENIED ? XML_E_ACCESSDENIED : XML_E_FAIL;
    const char* reason = err == platform::ERR_ACCESS_DENIED ? "Access is denied." : "The file cannot be read.";
    Record(code, Format("Xml Load Failed (%s) %s 0x%8x", path, reason, static_cast<uint32_t>(code)));
    return -1;
  }
  if (size > XML_MAX_FILE_SIZE) {
    std::string reason = Format("The file is too large: %lld bytes, at most %lld", static_cast<long long>(size),
                                static_cast<long long>(XML_MAX_FILE_SIZE));
    Record(XML_E_FILE_TOO_LARGE, Format("Xml Load Failed (%s) %s 0x%8x", path, reason.c_str(),
                                        static_cast<uint32_t>(XML_E_FILE_TOO_LARGE)));
    return -1;
  }
  bytes->assign(static_cast<size_t>(size), 0);
  // An empty file is not read at all; it returns 0 with no bytes and is left for the parser to
  // judge.
  if (size > 0 && !file.ReadAt(0, *bytes)) {
    Record(XML_E_FAIL, Format("Xml Load Failed (%s) The file cannot be read. 0x%8x", path,
                              static_cast<uint32_t>(XML_E_FAIL)));
    return -1;
  }
  return 0;
}

// The encoding the file is parsed in: a byte-order mark or the UTF-16 form of
// "<" leaves the choice to the parser (encoding_auto); a declaration naming
// Latin-1 gives Latin-1; anything else is UTF-8.
pugi::xml_encoding FileEncoding(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  if (n >= 2 && ((b[0] == 0xFE && b[1] == 0xFF) || (b[0] == 0xFF && b[1] == 0xFE) || b[0] == 0 || b[1] == 0)) {
    return pugi::encoding_auto;
  }
  if (n < 5 || std::memcmp(b.data(), "<?xml", 5) != 0) return pugi::encoding_utf8;
  // The declaration's encoding pseudo-attribute, if any.
  std::string head(reinterpret_cast<const char*>(b.data()), std::min<size_t>(n, 256));
  // Only the first 256 bytes are searched; a declaration that does not close within them is
  // treated as naming no encoding.
  const size_t end = head.find("?>");
  if (end == std::string::npos) return pugi::encoding_utf8;
  head.resize(end);
  size_t at = head.find("encoding");
  if (at != std::string::npos) at = head.find_first_of("\"'", at);
  // Looks for the same quote character that opened the value, so both "..." and '...' work. A miss
  // in either earlier search is carried along as npos, and the one test below covers all of them.
  // For encoding='ISO-8859-1' the text between the quotes is lower-cased and matches Latin-1.
  const size_t close = at == std::string::npos ? at : head.find(head[at], at + 1);
  if (close == std::string::npos) return pugi::encoding_utf8;
  std::string enc = head.substr(at + 1, close - at - 1);
  for (char& c : enc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool latin1 = enc == "iso-8859-1" || enc == "latin1" || enc == "latin-1" || enc == "iso_8859-1";
  // Any other declared name is read as UTF-8, so such a file still has to pass BadUtf8At.
  return latin1 ? pugi::encoding_latin1 : pugi::encoding_utf8;
}

// Offset of the first byte that does not begin a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included), or
// npos.
size_t BadUtf8At(const std::vector<uint8_t>& b) {
  const size_t n = b.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upward only code points past
    // U+10FFFF, so none of them is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Narrowing the second byte is enough to exclude the special cases: 0xE0 0x80 would be
      // overlong, 0xED 0xA0 begins a surrogate, 0xF0 0x80 is overlong, and 0xF4 0x90 lies above
      // U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // The length test must come first, because it keeps the reads of the following bytes inside
    // the vector. For 0x41 0xC3 0x28 the result is 1: the lead byte is reported, not the byte that
    // broke the sequence.
    if (i + len > n || b[i + 1] < lo || b[i + 1] > hi) return i;
    for (size_t k = 2; k < len; k++) {
      if ((b[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string::npos;
}

}  // namespace

const char* BstrFromChar(const char* text) { return BstrInto(0, text); }
// The second slot lets a caller hold two converted texts at once, as a second BstrFromChar call
// would overwrite the first.
const char* BstrFromChar2(const char* text) { return BstrInto(1, text); }
// Returns a string of its own, for text that must outlive further conversions.
std::string VariantFromChar(const char* text) { return Latin1ToUtf8(text); }
int xml_ConversionCapacity(int which) { return which == 2 ? g.capacity[1] : g.capacity[0]; }

XmlDocumentPtr xml_CreateDocument() {
  XmlDocumentPtr doc(new (std::nothrow) XmlDocument);
  if (!doc) {
    Record(XML_E_OUTOFMEMORY, Format("CoCreateInstance of MSXML6 failed 0x%x", static_cast<uint32_t>(XML_E_OUTOFMEMORY)));
    return nullptr;
  }
  // A new document starts with a clear state, so a failure left from earlier work no longer
  // blocks. The old message and the context texts stay as they are.
  g.code = 0;
  g.capacity[0] = g.capacity[1] = 1024;
  return doc;
}

// Returns 0 when loaded, 1 for a null path or a missing file, and -1 for any other failure. A
// missing file also leaves its code recorded, so a caller that accepts it has to clear the error
// before going on.
int xml_LoadFile(XmlDocument* doc, const char* path) {
  if (Failed() || doc == nullptr) return -1;
  if (path == nullptr) return 1;
  doc->doc.reset();
  // The reset has freed the holder along with all other nodes; without clearing the handle,
  // Holder() would hand out a node that no longer exists.
  doc->holder = pugi::xml_node();
  try {
    std::vector<uint8_t> bytes;
    if (int read = ReadBounded(path, &bytes); read != 0) return read;
    const pugi::xml_encoding encoding = FileEncoding(bytes);
    // Checked here so that broken bytes are reported with their position instead of going into the
    // tree. Latin-1 needs no such check, since every byte is a character there.
    if (encoding == pugi::encoding_utf8) {
      const size_t bad = BadUtf8At(bytes);
      if (bad != std::string::npos) {
        auto [line, column] = LineColumn(bytes, static_cast<ptrdiff_t>(bad));
        std::string reason = Format("Invalid UTF-8 byte sequence (line %d, column %d)", line, column);
        Record(XML_E_BAD_UTF8, Format("Xml Load Failed (%s) %s 0x%8x", path, reason.c_str(),
                                      static_cast<uint32_t>(XML_E_BAD_UTF8)));
        return -1;
      }
    }
    // The default options would drop the declaration, processing instructions and comments; they
    // are kept so that saving writes them again, in the declared encoding. Text consisting only of
    // white space is still dropped, so the file's indentation is lost.
    const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;
    pugi::xml_parse_result result = doc->doc.load_buffer(bytes.data(), bytes.size(), options, encoding);
    if (result) return 0;
    int32_t code = ParseCode(result.status);
    auto [line, column] = LineColumn(bytes, result.offset);
    std::string reason = Format("%s (line %d, column %d)", result.description(), line, column);
    Record(code, Format("Xml Load Failed (%s) %s 0x%8x", path, reason.c_str(), static_cast<uint32_t>(code)));
  } catch (const std::exception&) {
    Record(XML_E_OUTOFMEMORY, Format("Xml Load Failed (%s) Out of memory 0x%8x", path,
                                     static_cast<uint32_t>(XML_E_OUTOFMEMORY)));
  }
  // pugixml keeps what it parsed before an error; the reset makes a failed load leave an empty
  // document rather than half of one.
  doc->doc.reset();
  return -1;
}

std::string xml_SaveToString(XmlDocument* doc) {
  if (doc == nullptr) return "";
  std::ostringstream out;
  pugi::xml_encoding enc = DeclaredEncoding(doc->doc);
  // Printing node by node writes no byte-order mark, so the UTF-16 little-endian one is put in
  // front here.
  if (enc == pugi::encoding_utf16_le) out.write("\xFF\xFE", 2);
  for (pugi::xml_node n : doc->doc.children()) {
    if (n == doc->holder) continue;
    // Raw output adds no line breaks or tabs: the layout is just the text nodes in the tree, such
    // as those xml_IndentTree inserts.
    n.print(out, "", pugi::format_raw | pugi::format_no_declaration, enc);
  }
  return out.str();
}

int xml_SaveFile(XmlDocument* doc, const char* path) {
  // A refused call returns -1 and leaves the recorded error alone; a failed save returns the code
  // it records.
  if (Failed() || doc == nullptr) return -1;
  if (path == nullptr || *path == '\0') {
    Record(XML_E_INVALIDARG, Format("Save XML File (%s) failed, Invalid filename 0x%x", Safe(path),
                                    static_cast<uint32_t>(XML_E_INVALIDARG)));
    return XML_E_INVALIDARG;
  }
  std::string bytes = xml_SaveToString(doc);
  // The operating system's own cause tells the failures apart; errno holds
  // the Windows-style code after the call.
  int e = 0;
  if (platform::WriteWholeFile(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0644,
                               &e)) {
    return 0;
  }
  int32_t code;
  const char* form;
  if (e == EACCES || e == EPERM || e == EROFS) {
    code = XML_E_ACCESSDENIED;
    form = "Save XML File (%s) failed, Access Denied 0x%x";
  } else if (e == ENOMEM) {
    code = XML_E_OUTOFMEMORY;
    form = "Save XML File (%s) failed, Out Of Memory 0x%x";
  } else if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == EISDIR || e == ELOOP || e == EINVAL) {
    // Causes that lie in the path itself are reported as an invalid file name; others, such as a
    // full disk, get the general code below.
    code = XML_E_INVALIDARG;
    form = "Save XML File (%s) failed, Invalid filename 0x%x";
  } else {
    code = XML_E_FAIL;
    form = "Save XML File (%s) failed, Error 0x%x";
  }
  Record(code, Format(form, path, static_cast<uint32_t>(code)));
  return code;
}

XmlNode xml_GetRootElement(XmlDocument* doc) {
  if (Failed() || doc == nullptr) return nullptr;
  for (pugi::xml_node n : doc->doc.children()) {
    if (n.type() == pugi::node_element && n != doc->holder) return XmlAccess::Of(n);
  }
  Record(XML_S_FALSE, "No Root element found");
  return nullptr;
}

// Gives the document itself as a parent handle, which is how a created element can be appended as
// the root.
XmlNode xml_DocumentNode(XmlDocument* doc) { return doc ? XmlAccess::Of(static_cast<pugi::xml_node>(doc->doc)) : XmlNode(); }

XmlNode xml_CreateElement(XmlDocument* doc, const char* name) {
  if (Failed() || doc == nullptr) return nullptr;
  if (!PlainName(name)) {
    Record(XML_E_INVALIDARG,
           Format("xml_CreateElement('%s') failed 0x%x", Safe(name), static_cast<uint32_t>(XML_E_INVALIDARG)));
    return nullptr;
  }
  pugi::xml_node n = Holder(doc).append_child(BstrFromChar(name));
  if (!n) {
    Record(XML_E_OUTOFMEMORY, Format("xml_CreateElement('%s') failed 0x%x", name, static_cast<uint32_t>(XML_E_OUTOFMEMORY)));
    return nullptr;
  }
  return XmlAccess::Of(n);
}

int32_t xml_AppendChildToParent(XmlNode child, XmlNode parent) {
  if (Failed() || !child || !parent || child.IsAttribute() || parent.IsAttribute()) return -1;
  // Moves the node with its whole subtree. pugixml refuses the move when the two belong to
  // different documents or when the parent lies inside the child.
  if (!NodeOf(parent).append_move(NodeOf(child))) {
    Record(XML_E_INVALIDARG, Format("xml_AppendChildToParent() failed 0x%x", static_cast<uint32_t>(XML_E_INVALIDARG)));
    return XML_E_INVALIDARG;
  }
  return 0;
}

XmlNode xml_CreateChildElement(XmlDocument* doc, const char* name, XmlNode parent) {
  if (Failed() || doc == nullptr || !parent) return nullptr;
  XmlNode el = xml_CreateElement(doc, name);
  if (!el) return nullptr;
  if (xml_AppendChildToParent(el, parent) < 0) {
    // Takes the unused element out of the holder again; otherwise it would stay there for the life
    // of the document.
    Holder(doc).remove_child(NodeOf(el));
    return nullptr;
  }
  return el;
}

XmlNode xml_ReplaceChildElement(XmlDocument* doc, const char* name, XmlNode parent) {
  if (Failed() || doc == nullptr || !parent || parent.IsAttribute()) return nullptr;
  XmlNode el = xml_CreateElement(doc, name);
  if (!el) return nullptr;
  pugi::xml_node p = NodeOf(parent);
  pugi::xml_node old;
  // Only the first child of that name is replaced; further ones stay.
  for (pugi::xml_node c : p.children(BstrFromChar(name))) {
    old = c;
    break;
  }
  // The new element goes in before the old one is removed, so it takes over the old one's position
  // among its siblings. Without an old one it becomes the last child.
  bool ok = old ? static_cast<bool>(p.insert_move_before(NodeOf(el), old)) : static_cast<bool>(p.append_move(NodeOf(el)));
  if (!ok) {
    Holder(doc).remove_child(NodeOf(el));
    Record(XML_E_INVALIDARG, Format("xml_AppendChildToParent() failed 0x%x", static_cast<uint32_t>(XML_E_INVALIDARG)));
    return nullptr;
  }
  // Frees the old element and its subtree, so handles into it are no longer valid.
  if (old) p.remove_child(old);
  return el;
}

// Only checks its arguments (1 when one is missing): an element in the tree needs no closing step.
int xml_EndElement(XmlDocument* doc, XmlNode node) { return doc == nullptr || !node ? 1 : 0; }

int32_t xml_CreateAndAddAttributeNode(XmlDocument* doc, const char* name, const char* value, XmlNode element) {
  if (Failed() || doc == nullptr || !element || element.IsAttribute()) return -1;
  if (!PlainName(name)) {
    Record(XML_E_INVALIDARG, Format("xml_CreateAndAddAttributeNode('%s','%s') failed 0x%x", Safe(name), Safe(value),
                                    static_cast<uint32_t>(XML_E_INVALIDARG)));
    return XML_E_INVALIDARG;
  }
  pugi::xml_node el = NodeOf(element);
  // An attribute already there is reused, so setting a name twice changes its value instead of
  // writing the attribute twice.
  pugi::xml_attribute a = el.attribute(name);
  if (!a) a = el.append_attribute(name);
  if (!a) {
    Record(XML_E_FAIL, Format("xml_CreateAndAddAttributeNode('%s','%s') failed 0x%x", name, Safe(value),
                              static_cast<uint32_t>(XML_E_FAIL)));
    return XML_E_FAIL;
  }
  // One illegal character, such as 0x01, replaces the entire value by the marker, and the call
  // still returns 0. pugixml copies the value, so the temporary string may end with this
  // statement.
  a.set_value(XmlLegal(value) ? VariantFromChar(value).c_str() : XML_ILLEGAL_MARKER);
  return 0;
}

int32_t xml_CreateAndAddTextNode(XmlDocument* doc, const char* text, XmlNode parent) {
  if (Failed() || doc == nullptr || !parent || parent.IsAttribute()) return -1;
  // Each call adds another text node rather than extending the last; xml_getText would return only
  // the first of them.
  pugi::xml_node t = NodeOf(parent).append_child(pugi::node_pcdata);
  if (!t) {
    Record(XML_E_FAIL, Format("xml_CreateAndAddTextNode('%s') failed 0x%x", Safe(text), static_cast<uint32_t>(XML_E_FAIL)));
    return XML_E_FAIL;
  }
  t.set_value(XmlLegal(text) ? BstrFromChar(text) : XML_ILLEGAL_MARKER);
  return 0;
}

int32_t xml_CreateAndInsertTextNode(XmlDocument* doc, const char* text, XmlNode reference) {
  if (Failed() || doc == nullptr || !reference || reference.IsAttribute()) return -1;
  pugi::xml_node ref = NodeOf(reference);
  // The text becomes a sibling in front of the reference. A reference without a parent, such as
  // the document node, leaves t empty and ends in the error branch.
  pugi::xml_node t = ref.parent().insert_child_before(pugi::node_pcdata, ref);
  if (!t) {
    Record(XML_E_FAIL, Format("xml_InsertBefore('%s') failed 0x%x", Safe(text), static_cast<uint32_t>(XML_E_FAIL)));
    return XML_E_FAIL;
  }
  t.set_value(XmlLegal(text) ? BstrFromChar(text) : XML_ILLEGAL_MARKER);
  return 0;
}

int32_t xml_InsertBefore(XmlNode newNode, XmlNode reference) {
  if (Failed() || !newNode || !reference || newNode.IsAttribute() || reference.IsAttribute()) return -1;
  pugi::xml_node ref = NodeOf(reference);
  if (!ref.parent().insert_move_before(NodeOf(newNode), ref)) {
    Record(XML_E_INVALIDARG, Format("xml_InsertBefore() failed 0x%x", static_cast<uint32_t>(XML_E_INVALIDARG)));
  }
  return 0;
}

int32_t xml_CreateAndAddCDATANode(XmlDocument* doc, const char* text, XmlNode parent) {
  if (Failed() || doc == nullptr || !parent || parent.IsAttribute()) return -1;
  // xml_getText looks at plain text nodes only, so it does not return what is stored here.
  pugi::xml_node t = NodeOf(parent).append_child(pugi::node_cdata);
  if (!t) {
    Record(XML_E_FAIL, Format("xml_CreateAndAddCDATANode('%s') failed 0x%x", Safe(text), static_cast<uint32_t>(XML_E_FAIL)));
    return XML_E_FAIL;
  }
  t.set_value(XmlLegal(text) ? BstrFromChar(text) : XML_ILLEGAL_MARKER);
  return 0;
}

int32_t xml_CreateAndAddCommentNode(XmlDocument* doc, const char* text) {
  if (Failed() || doc == nullptr) return -1;
  std::string body = XmlLegal(text) ? VariantFromChar(text) : XML_ILLEGAL_MARKER;
  // "--" cannot stand inside a comment, nor "-" at its end.
  if (body.find("--") != std::string::npos || (!body.empty() && body.back() == '-')) body = XML_ILLEGAL_MARKER;
  // Goes to the end of the document's top level, so a comment meant to stand above the root must
  // be added before the root is appended.
  pugi::xml_node c = doc->doc.append_child(pugi::node_comment);
  if (!c) {
    Record(XML_E_FAIL, Format("xml_CreateAndAddCommentNode('%s') failed 0x%x", Safe(text), static_cast<uint32_t>(XML_E_FAIL)));
    return XML_E_FAIL;
  }
  c.set_value(body.c_str());
  return 0;
}

int32_t xml_CreateAndAddPINode(XmlDocument* doc, const char* target, const char* data) {
  if (Failed() || doc == nullptr) return -1;
  if (!PlainName(target) || !XmlLegal(data) || std::strstr(Safe(data), "?>") != nullptr) {
    Record(-1, Format("xml_CreateAndAddPINode('%s','%s') failed 0x%x", Safe(target), Safe(data),
                      static_cast<uint32_t>(XML_E_INVALIDARG)));
    return 0;
  }
  if (std::strcmp(target, "xml") == 0) {
    // The XML declaration: its pseudo-attributes become real ones, first in the document.
    pugi::xml_document tmp;
    // The data is parsed as a tiny document of its own to split it into attributes: version="1.0"
    // encoding="UTF-8" gives two. The <r/> is needed because pugixml reports an error for a
    // document without an element.
    std::string text = std::string("<?xml ") + VariantFromChar(data) + "?><r/>";
    if (!tmp.load_string(text.c_str(), pugi::parse_declaration) || tmp.first_child().type() != pugi::node_declaration) {
      Record(XML_E_INVALIDARG, Format("xml_CreateAndAddPINode('%s','%s') failed 0x%x", target, Safe(data),
                                      static_cast<uint32_t>(XML_E_INVALIDARG)));
      return XML_E_INVALIDARG;
    }
    // The declaration goes first whatever was added earlier. DeclaredEncoding finds it there when
    // saving, so the encoding given in the data decides how the file is written.
    pugi::xml_node decl = doc->doc.prepend_child(pugi::node_declaration);
    for (pugi::xml_attribute a : tmp.first_child().attributes()) decl.append_attribute(a.name()) = a.value();
    return 0;
  }
  pugi::xml_node pi = doc->doc.append_child(pugi::node_pi);
  if (!pi) {
    Record(XML_E_FAIL, Format("xml_CreateAndAddPINode('%s','%s') failed 0x%x", target, Safe(data),
                              static_cast<uint32_t>(XML_E_FAIL)));
    return XML_E_FAIL;
  }
  pi.set_name(BstrFromChar(target));
  pi.set_value(BstrFromChar2(data));
  return 0;
}

int32_t xml_RemoveChild(XmlNode parent, XmlNode child) {
  if (Failed() || !parent || !child) return -1;
  // The child must belong directly to this parent, otherwise pugixml refuses. On success its
  // memory is freed and the handle must not be used again.
  bool ok = child.IsAttribute() ? NodeOf(parent).remove_attribute(XmlAccess::Attr(child))
                                : NodeOf(parent).remove_child(NodeOf(child));
  if (!ok) {
    Record(XML_E_INVALIDARG, Format("xml_RemoveChild() failed 0x%x", static_cast<uint32_t>(XML_E_INVALIDARG)));
    return XML_E_INVALIDARG;
  }
  return 0;
}

XmlNode xml_FindByName(XmlNode node, const char* path) {
  if (Failed() || !node || node.IsAttribute() || path == nullptr) return nullptr;
  if (IsNcName(path)) {
    // A plain name selects the first child element of that name: found
    // without compiling a query (readers look up every field this way).
    for (pugi::xml_node c = NodeOf(node).first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && std::strcmp(c.name(), path) == 0) return XmlAccess::Of(c);
    }
    return nullptr;
  }
  // Anything but a plain name, such as "a/b" or "@id", runs as XPath and may give an attribute. No
  // match returns null without recording a failure.
  pugi::xpath_node found = Select(NodeOf(node), VariantFromChar(path), nullptr, "xml_FindByName");
  if (found.attribute()) return XmlAccess::Of(found.attribute());
  if (found.node()) return XmlAccess::Of(found.node());
  return nullptr;
}

XmlNode xml_FindByAttribute(XmlNode node, const char* element, const char* attribute, const char* value) {
  if (Failed() || !node || node.IsAttribute() || value == nullptr) return nullptr;
  // This form, with the value written in, serves only the error message; it is never run as a
  // query.
  std::string pattern = std::string(Safe(element)) + "[@" + Safe(attribute) + "=" + value + "]";
  if (!PlainName(element) || !PlainName(attribute)) {
    Record(XML_E_BAD_QUERY, Format("xml_FindByAttribute('%s') failed 0x%x", pattern.c_str(),
                                   static_cast<uint32_t>(XML_E_BAD_QUERY)));
    return nullptr;
  }
  pugi::xpath_variable_set vars;
  double number = 0;
  const char* end = value + std::strlen(value);
  // The value counts as a number only when all of it parses. "5" is then compared numerically and
  // also finds an attribute written "05"; "5a" is compared as text and needs an exact match.
  auto [ptr, ec] = std::from_chars(value, end, number);
  if (*value != '\0' && ec == std::errc() && ptr == end) {
    vars.set("v", number);
  } else {
    vars.set("v", VariantFromChar(value).c_str());
  }
  // The value travels as the variable $v and not as query text, so quotes or brackets in it cannot
  // change the expression.
  std::string query = std::string(element) + "[@" + attribute + "=$v]";
  pugi::xpath_node found = Select(NodeOf(node), query, &vars, "xml_FindByAttribute");
  return found.node() ? XmlAccess::Of(found.node()) : XmlNode();
}

namespace {

bool XPathSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The number an attribute's text stands for in an XPath comparison: blanks
// around an optional '-', digits and at most one '.'; false for anything else
// (which compares as NaN, equal to nothing).
bool XPathNumber(const char* text, double* out) {
  std::string_view t(text);
  while (!t.empty() && XPathSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && XPathSpace(t.back())) t.remove_suffix(1);
  // The characters are checked before from_chars runs because it would also take forms XPath does
  // not know, such as "1e3". " 07 " gives 7, while "+7", "1.2.3" and a lone "-" are refused.
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  size_t digits = 0, dots = 0;
  for (size_t k = i; k < t.size(); k++) {
    if (t[k] >= '0' && t[k] <= '9') {
      digits++;
    } else if (t[k] == '.' && dots == 0) {
      dots++;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const std::string number(t);
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), *out);
  return ec == std::errc() && ptr == number.data() + number.size();
}

}  // namespace

XmlChildIndex::XmlChildIndex(XmlNode node, const char* element, const char* attribute) {
  if (!node || node.IsAttribute() || element == nullptr || attribute == nullptr) return;
  const std::string name = VariantFromChar(element);
  const std::string attr = VariantFromChar(attribute);
  // One pass over the direct children replaces a query per lookup. The index is a snapshot:
  // children added later must be passed to Add, and a removed child leaves a dead handle behind.
  for (pugi::xml_node c = NodeOf(node).first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || name != c.name()) continue;
    double number;
    pugi::xml_attribute a = c.attribute(attr.c_str());
    // try_emplace keeps the first child when two have the same number, the same one that a search
    // in document order would find.
    if (a && XPathNumber(a.value(), &number)) byNumber_.try_emplace(number, XmlAccess::Of(c));
  }
}

XmlNode XmlChildIndex::Find(double number) const {
  auto it = byNumber_.find(number);
  return it == byNumber_.end() ? XmlNode() : it->second;
}

// A number already present keeps its earlier child; the new one is ignored.
void XmlChildIndex::Add(double number, XmlNode child) { byNumber_.try_emplace(number, child); }

XmlNode xml_FirstChild(XmlNode node) {
  if (Failed() || !node || node.IsAttribute()) return nullptr;
  // The child can be of any kind, text and comments included, so callers looking for elements have
  // to test the type; the sibling calls behave the same.
  pugi::xml_node n = NodeOf(node).first_child();
  return n ? XmlAccess::Of(n) : XmlNode();
}

XmlNode xml_LastChild(XmlNode node) {
  if (Failed() || !node || node.IsAttribute()) return nullptr;
  pugi::xml_node n = NodeOf(node).last_child();
  return n ? XmlAccess::Of(n) : XmlNode();
}

XmlNode xml_NextSibling(XmlNode node) {
  if (Failed() || !node || node.IsAttribute()) return nullptr;
  pugi::xml_node n = NodeOf(node).next_sibling();
  return n ? XmlAccess::Of(n) : XmlNode();
}

XmlNode xml_PreviousSibling(XmlNode node) {
  if (Failed() || !node || node.IsAttribute()) return nullptr;
  pugi::xml_node n = NodeOf(node).previous_sibling();
  return n ? XmlAccess::Of(n) : XmlNode();
}

XmlNode xml_getAttribute(XmlNode node, const char* name, int flag) {
  if (Failed() || !node || node.IsAttribute() || name == nullptr || flag == 0) return nullptr;
  pugi::xml_attribute a = NodeOf(node).attribute(BstrFromChar(name));
  return a ? XmlAccess::Of(a) : XmlNode();
}

int xml_getNodeType(XmlNode node) {
  // Answers even while a failure is recorded, unlike the name and text calls.
  if (!node) return 0;
  if (node.IsAttribute()) return XML_NODE_ATTRIBUTE;
  switch (NodeOf(node).type()) {
    case pugi::node_element: return XML_NODE_ELEMENT;
    case pugi::node_pcdata: return XML_NODE_TEXT;
    case pugi::node_cdata: return XML_NODE_CDATA;
    case pugi::node_pi:
    // A declaration counts as a processing instruction, matching xml_CreateAndAddPINode, which
    // makes both.
    case pugi::node_declaration: return XML_NODE_PI;
    case pugi::node_comment: return XML_NODE_COMMENT;
    case pugi::node_document: return XML_NODE_DOCUMENT;
    default: return 0;
  }
}

std::string xml_getName(XmlNode node) {
  if (Failed() || !node) return "";
  if (node.IsAttribute()) return Utf8ToLatin1(XmlAccess::Attr(node).name());
  return Utf8ToLatin1(NodeOf(node).name());
}

std::string xml_getText(XmlNode node) {
  if (Failed() || !node) return "";
  if (node.IsAttribute()) return Utf8ToLatin1(XmlAccess::Attr(node).value());
  // Only the first direct text node counts: <a><b>1</b>2<c/>3</a> gives "2". Text inside child
  // elements is not gathered.
  for (pugi::xml_node c = NodeOf(node).first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata) return Utf8ToLatin1(c.value());
  }
  return "";
}

int xml_IterateChan(XmlNode node, std::vector<std::pair<std::string, std::string>>* pairs, int max) {
  if (Failed() || !node || node.IsAttribute() || pairs == nullptr) return -1;
  pairs->clear();
  int count = 0;
  // Stops once max pairs are read without looking at what follows, so a max of 0 gives 0.
  for (pugi::xml_node c = NodeOf(node).first_child(); c && count < max; c = c.next_sibling()) {
    // Any text or comment among the children read fails the call, so an element indented by
    // xml_IndentTree cannot be read this way. Pairs gathered before that point stay in the vector.
    if (c.type() != pugi::node_element) {
      Record(-1, Format("xml_IterateChan() failed 0x%x", static_cast<uint32_t>(-1)));
      return -1;
    }
    pairs->emplace_back(xml_getName(XmlAccess::Of(c)), xml_getText(XmlAccess::Of(c)));
    count++;
  }
  return count;
}

int32_t xml_GetError() { return g.code; }
// Clears the code only; the last message can still be read.
void xml_ClearError() { g.code = 0; }

void xml_SetError(int32_t code, const char* message) {
  g.code = code;
  // A null message changes the code and keeps the earlier text.
  if (message != nullptr) g.message = Cut(message, kMessageSize);
}

void xml_SetContextFile(const char* text) { g.contextFile = Cut(Safe(text), kMessageSize); }
void xml_SetContextSection(const char* text) { g.contextSection = Cut(Safe(text), kMessageSize); }

const char* xml_GetErrorMessage() { return g.message.c_str(); }

const char* xml_GetErrorText() {
  // File and section are joined without a separator, so the context texts must bring their own.
  // The returned pointer is good until the next call.
  g.errorText = Cut(g.contextFile + g.contextSection + " - " + g.message, kErrorTextSize);
  return g.errorText.c_str();
}

// Puts line breaks and tabs in as text nodes and returns the number of element children of the
// node. With depth 0, <a><b/><c/></a> gets a new line and a tab before b and c, a new line before
// </a>, and returns 2. A second run would add a second set of text nodes.
int xml_IndentTree(XmlDocument* doc, XmlNode node, int depth) {
  if (doc == nullptr || !node || node.IsAttribute()) return 0;
  auto indent = [](int level) {
    // The clamp bounds the tabs per line, so very deep nesting cannot make the inserted text grow
    // without limit.
    return "\n" + std::string(static_cast<size_t>(std::clamp(level, 0, XML_MAX_INDENT)), '\t');
  };
  // Depth 0 is meant for the root, in front of which no text is placed.
  if (depth != 0) xml_CreateAndInsertTextNode(doc, indent(depth).c_str(), node);
  // One frame per open element: the child to visit next and the element
  // children met so far.
  struct Frame {
    pugi::xml_node element, next;
    int depth, count;
  };
  // An explicit stack takes the place of recursion, so the nesting depth of a document does not
  // use up the call stack.
  std::vector<Frame> open = {{NodeOf(node), NodeOf(node).first_child(), depth, 0}};
  for (;;) {
    Frame& top = open.back();
    if (!top.next) {
      // The end tag of an element with element children on a line of its own.
      if (top.count > 0) xml_CreateAndAddTextNode(doc, indent(top.depth).c_str(), XmlAccess::Of(top.element));
      // Copied out first because pop_back destroys the frame that top refers to.
      const int count = top.count;
      open.pop_back();
      if (open.empty()) return count;
      xml_ClearError();  // the parent's step to its next sibling
      continue;
    }
    pugi::xml_node child = top.next;
    // The frame is moved on to the next sibling before the child is entered; the text inserted
    // below goes in front of the child and so is not visited.
    top.next = child.next_sibling();
    if (child.type() != pugi::node_element) {
      xml_ClearError();
      continue;
    }
    top.count++;
    const int level = top.depth + 1;
    xml_CreateAndInsertTextNode(doc, indent(level).c_str(), XmlAccess::Of(child));
    // push_back may move the frames in memory, so top must not be used after this line; its count
    // and next were updated above for that reason.
    open.push_back({child, child.first_child(), level, 0});
  }
}

// XML document wrapper.
//
// A thin procedural layer over the XML document object: lower-case xml_
// functions that build, load, search and save one document at a time, convert
// between the runtime's 8-bit (Latin-1) texts and the document's UTF-8, and
// record the first failure in one process-wide sticky error state whose
// message names the failing function. Callers run a whole sequence of calls
// without testing each result, test xml_GetError once at the end and report
// xml_GetErrorText().
//
// Every operation first tests the state: when a failure is recorded, or a
// required argument is missing, it does nothing and returns -1, an empty node
// or 0 as its comment says. Nodes are handles into their document and live as
// long as it does; there is nothing to release (xml_EndElement is kept for the
// callers' symmetry). Element names are matched literally: a default
// namespace declared in a file does not hide its elements.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// HRESULT-style codes of the state (negative = failure).
constexpr int32_t XML_S_FALSE = 1;
constexpr int32_t XML_E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t XML_E_ACCESSDENIED = static_cast<int32_t>(0x80070005u);
constexpr int32_t XML_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t XML_E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr int32_t XML_E_FILE_NOT_FOUND = static_cast<int32_t>(0x800C0006u);
constexpr int32_t XML_E_NO_ROOT = static_cast<int32_t>(0xC00CE558u);   // no top-level element
constexpr int32_t XML_E_PARSE_BASE = static_cast<int32_t>(0xC00CE500u);  // | parser status
constexpr int32_t XML_E_BAD_QUERY = static_cast<int32_t>(0x80004005u);
constexpr int32_t XML_E_FILE_TOO_LARGE = static_cast<int32_t>(0x800700DFu);  // file larger than XML_MAX_FILE_SIZE
constexpr int32_t XML_E_BAD_UTF8 = static_cast<int32_t>(0xC00CE520u);        // a byte sequence that is not UTF-8

// The largest file xml_LoadFile reads (512 MiB): far above any configuration
// file (a channel file of 62,500 channels, the most a module holds, takes
// about 150 MB), so that no file can make a reader allocate what it likes.
constexpr int64_t XML_MAX_FILE_SIZE = int64_t{512} << 20;

// Text put in place of a text that holds characters XML cannot carry.
constexpr const char* XML_ILLEGAL_MARKER = "**** Illegal Characters in output stream ****";

// Node types as the document object numbers them.
constexpr int XML_NODE_ELEMENT = 1;
constexpr int XML_NODE_ATTRIBUTE = 2;
constexpr int XML_NODE_TEXT = 3;
constexpr int XML_NODE_CDATA = 4;
constexpr int XML_NODE_PI = 7;
constexpr int XML_NODE_COMMENT = 8;
constexpr int XML_NODE_DOCUMENT = 9;

struct XmlDocument;
struct XmlDocumentDeleter {
  void operator()(XmlDocument* doc) const;
};
using XmlDocumentPtr = std::unique_ptr<XmlDocument, XmlDocumentDeleter>;

// A node or attribute of a document; empty (false) for none.
class XmlNode {
 public:
  XmlNode() = default;
  XmlNode(std::nullptr_t) {}  // NOLINT: an empty node, as NULL was
  explicit operator bool() const { return node_ != nullptr || attr_ != nullptr; }
  bool operator==(const XmlNode& other) const { return node_ == other.node_ && attr_ == other.attr_; }
  bool IsAttribute() const { return attr_ != nullptr; }

 private:
  friend struct XmlAccess;
  void* node_ = nullptr;  // element, text, document, ... node
  void* attr_ = nullptr;  // attribute
};

// Conversion. Each returns the UTF-8 form of the whole Latin-1 text in a
// buffer of its own, valid until its next call (two texts can be held at
// once). NULL texts convert as empty.
const char* BstrFromChar(const char* text);
const char* BstrFromChar2(const char* text);
// The whole text in UTF-8, as a value (no cut).
std::string VariantFromChar(const char* text);
// Capacity in characters of conversion buffer 1 or 2 (grows in steps of 1024).
int xml_ConversionCapacity(int which);

// Document. xml_CreateDocument resets the state: a new sequence starts here.
XmlDocumentPtr xml_CreateDocument();
// 0 loaded; 1 file not found (state XML_E_FILE_NOT_FOUND); -1 otherwise, with
// the parser's reason, line and column in the message. A file larger than
// XML_MAX_FILE_SIZE is refused with its size in the message before anything
// is allocated for it; a file in UTF-8 (no byte-order mark, or a declaration
// that names no Latin-1 encoding) must be valid UTF-8, like any other
// syntax.
int xml_LoadFile(XmlDocument* doc, const char* path);
// Writes the document in the encoding its declaration names (UTF-8 without
// one) and replaces the file at path whole (platform::FileReplacement): a
// file the process may not write, or a directory it may not write into, is
// XML_E_ACCESSDENIED with the old file kept. 0, or the failure.
int xml_SaveFile(XmlDocument* doc, const char* path);
XmlNode xml_GetRootElement(XmlDocument* doc);
// The document itself as a node, to append the root element, comments and
// processing instructions to.
XmlNode xml_DocumentNode(XmlDocument* doc);
// The whole document as the bytes xml_SaveFile would write (for tests).
std::string xml_SaveToString(XmlDocument* doc);

// Creation (an HRESULT, >= 0 success, unless a node is returned).
XmlNode xml_CreateElement(XmlDocument* doc, const char* name);
int32_t xml_AppendChildToParent(XmlNode child, XmlNode parent);
XmlNode xml_CreateChildElement(XmlDocument* doc, const char* name, XmlNode parent);
XmlNode xml_ReplaceChildElement(XmlDocument* doc, const char* name, XmlNode parent);
int xml_EndElement(XmlDocument* doc, XmlNode node);  // 0, or 1 when either is missing
int32_t xml_CreateAndAddAttributeNode(XmlDocument* doc, const char* name, const char* value, XmlNode element);
int32_t xml_CreateAndAddTextNode(XmlDocument* doc, const char* text, XmlNode parent);
int32_t xml_CreateAndInsertTextNode(XmlDocument* doc, const char* text, XmlNode reference);
int32_t xml_InsertBefore(XmlNode newNode, XmlNode reference);
int32_t xml_CreateAndAddCDATANode(XmlDocument* doc, const char* text, XmlNode parent);
int32_t xml_CreateAndAddCommentNode(XmlDocument* doc, const char* text);
int32_t xml_CreateAndAddPINode(XmlDocument* doc, const char* target, const char* data);
int32_t xml_RemoveChild(XmlNode parent, XmlNode child);

// Navigation and reading. No such node: empty, nothing recorded.
XmlNode xml_FindByName(XmlNode node, const char* path);
// The first child element of the name whose attribute equals the value (a
// number compares as a number). The value is bound as a query variable, so
// file data never becomes part of a query.
XmlNode xml_FindByAttribute(XmlNode node, const char* element, const char* attribute, const char* value);
// The element children of a node with the given name, by the number their
// attribute holds as xml_FindByAttribute compares a number with it (the first
// child in document order for each number): Find gives what
// xml_FindByAttribute(node, element, attribute, "<number>") gives, without a
// walk over the children for each lookup. Children appended later are made
// known with Add.
class XmlChildIndex {
 public:
  XmlChildIndex() = default;
  XmlChildIndex(XmlNode node, const char* element, const char* attribute);
  XmlNode Find(double number) const;
  void Add(double number, XmlNode child);

 private:
  std::unordered_map<double, XmlNode> byNumber_;
};

XmlNode xml_FirstChild(XmlNode node);
XmlNode xml_LastChild(XmlNode node);
XmlNode xml_NextSibling(XmlNode node);
XmlNode xml_PreviousSibling(XmlNode node);
// The attribute of the name; empty when flag is 0 or there is none.
XmlNode xml_getAttribute(XmlNode node, const char* name, int flag);
// Type of the node (XML_NODE_*), 0 for none.
int xml_getNodeType(XmlNode node);
// Name of the node in Latin-1 ("" on failure, with the state set).
std::string xml_getName(XmlNode node);
// Value of the first text child in Latin-1 (an attribute's value); "" when there
// is none. Characters beyond Latin-1 become '?'.
std::string xml_getText(XmlNode node);
// (name, text) of the node's children in order, up to max; the count, or -1
// when a child is not an element.
int xml_IterateChan(XmlNode node, std::vector<std::pair<std::string, std::string>>* pairs, int max);

// State.
int32_t xml_GetError();
void xml_ClearError();
void xml_SetError(int32_t code, const char* message);
void xml_SetContextFile(const char* text);
void xml_SetContextSection(const char* text);
// The message of the recorded failure alone.
const char* xml_GetErrorMessage();
// Context file, context section, " - " and the message, joined.
const char* xml_GetErrorText();

// Indents the tree below the node: every element on its own line, one tab per
// level (at most XML_MAX_INDENT tabs, so that a file nested to any depth
// gives an indentation of a size linear in its elements). The walk keeps its
// own stack: no depth of a file can exhaust the thread's. Returns the number
// of element children of the node.
constexpr int XML_MAX_INDENT = 64;
int xml_IndentTree(XmlDocument* doc, XmlNode node, int depth);

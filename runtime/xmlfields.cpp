// Described fields as XML elements, for the configuration writers.
#include "runtime/xmlfields.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/error.h"
#include "platform/file.h"
#include "runtime/eventlog.h"
#include "support/structs/structs.h"
#include "support/util/typed_mem.h"

namespace {

// Every allocation taken from the structs calls below is made and released under this one label.
constexpr const char* kLabel = "TEMPORARY";
constexpr size_t kMessageSize = 256;

// Puts the leaf's name in front of the message and records it as an XML failure, so that the
// sticky state stops the calls that follow.
void Fail(const std::string& leaf, const std::string& message) {
  xml_SetError(-1, ("<" + leaf + "> " + message).c_str());
}

// The child elements of a node by name, in document order: one walk over
// the children, so that a merge replaces each field in constant time.
std::unordered_map<std::string, std::vector<XmlNode>> ChildrenByName(XmlNode parent) {
  std::unordered_map<std::string, std::vector<XmlNode>> out;
  for (XmlNode c = xml_FirstChild(parent); c; c = xml_NextSibling(c)) {
    if (xml_getNodeType(c) == XML_NODE_ELEMENT) out[xml_getName(c)].push_back(c);
  }
  return out;
}

// The leaf's text, checked to read back; empty with the state failed.
bool LeafText(const structs_type* type, const std::string& leaf, const void* data, size_t size, std::string* out) {
  // The resolver moves this pointer from the start of the block to the leaf, which gives the
  // offset below.
  void* at = const_cast<void*>(data);
  const structs_type* lt = structs_resolve_path(type, leaf.c_str(), &at, 0);
  const size_t offset = static_cast<size_t>(static_cast<const uint8_t*>(at) - static_cast<const uint8_t*>(data));
  // The offset is tested before the subtraction, which therefore cannot wrap. In a 16 byte block,
  // a leaf of 8 bytes at offset 12 fails because 8 > 4. A leaf in front of the block gives a huge
  // unsigned offset and fails too.
  if (lt == nullptr || offset > size || lt->size > size - offset) {
    Fail(leaf, "lies beyond its block");
    return false;
  }
  // The leaf's size, not its type name, decides between float and double. The bytes are copied out
  // because a leaf in a packed block need not be aligned.
  if ((std::strcmp(lt->name, "float") == 0 || std::strcmp(lt->name, "double") == 0) && lt->size >= 4) {
    double v;
    if (lt->size == 4) {
      float f;
      std::memcpy(&f, at, 4);
      v = f;
    } else {
      std::memcpy(&v, at, 8);
    }
    if (!std::isfinite(v)) {
      Fail(leaf, "value is not a finite number");
      return false;
    }
  }
  char* text = structs_get_text(type, leaf.c_str(), data, kLabel);
  if (text == nullptr) {
    Fail(leaf, "value has no text form");
    return false;
  }
  *out = text;
  // The text has been copied into out, so the library's allocation can go back under the label it
  // was made with.
  typed_mem_release(kLabel, text);
  // The reader parses the text into the same place: it must take it.
  std::vector<uint8_t> scratch(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  char message[kMessageSize] = "";
  // The trial parse writes into a copy of the block, so the caller's data stays as it was.
  if (structs_set_text(type, leaf.c_str(), out->c_str(), scratch.data(), message, sizeof message) != 0) {
    // The buffer starts empty, so a refusal that leaves no message still gets a reason.
    Fail(leaf, message[0] ? message : "value would not read back");
    return false;
  }
  // Only this leaf is released. The scratch block is a byte copy, so pointers held in its other
  // leaves are the caller's.
  structs_release_at(type, leaf.c_str(), scratch.data());
  return true;
}

}  // namespace

// A null dir becomes ".", while an empty one adds no slash and leaves the bare name.
std::string Fields_Join(const char* dir, const std::string& name) {
  std::string path = dir ? dir : ".";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::string Fields_LastComponent(const char* dir) {
  std::string d = dir ? dir : "";
  while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  // With trailing separators gone, "/cfg/TAMUX_1/" gives "TAMUX_1". A path of separators alone
  // gives an empty name.
  size_t sep = d.find_last_of("/\\");
  return sep == std::string::npos ? d : d.substr(sep + 1);
}

std::string Fields_Family5(const char* dir) {
  std::string family = Fields_LastComponent(dir);
  // The cut comes before the five character limit: "LONGNAME_2" becomes "LONGNAME", then "LONGN".
  // A name without '_' is only shortened.
  size_t us = family.rfind('_');
  if (us != std::string::npos) family.resize(us);
  return family.substr(0, 5);
}

std::string Fields_Namespace(const char* dir, const char* kindName) {
  std::string ns = std::string(XSD_NAMESPACE_BASE) + "/" + Fields_Family5(dir);
  if (kindName != nullptr) ns += std::string("_") + kindName;
  return ns;
}

// Builds the same family and kind suffix as Fields_Namespace; a change to one must be made in the
// other, or namespace and file name drift apart.
std::string Fields_SchemaFileName(const char* dir, const char* kindName) {
  std::string name = Fields_Family5(dir);
  if (kindName != nullptr) name += std::string("_") + kindName;
  return name + ".xsd";
}

std::vector<std::string> Fields_LeafNames(const structs_type* type, const void* data) {
  std::vector<std::string> out;
  char** names = nullptr;
  int n = structs_list_leaves(type, data, &names, kLabel);
  // A zero or negative count skips the loop. Each name is released once copied, and the array
  // after them.
  for (int i = 0; i < n; i++) {
    out.emplace_back(names[i]);
    typed_mem_release(kLabel, names[i]);
  }
  if (names) typed_mem_release(kLabel, names);
  return out;
}

// Results are not tested here, since after a failure the later calls do nothing. The instruction
// and comment are appended before the root, which keeps them at the head of the file.
XmlNode Fields_NewDataDocument(XmlDocument* doc, const char* rootName, const char* dir, const char* kindName) {
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
  xml_CreateAndAddCommentNode(doc, "Created Automatically by Meridane.");
  XmlNode root = xml_CreateElement(doc, rootName);
  const std::string ns = Fields_Namespace(dir, kindName);
  // The attribute holds a namespace and a location separated by a space. The relative path leads
  // from the device directory to the sibling directory that Xsd_SchemaPath creates.
  const std::string location = ns + " ../SCHEMA/" + Fields_SchemaFileName(dir, kindName);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", XSD_INSTANCE_NAMESPACE, root);
  xml_CreateAndAddAttributeNode(doc, "xmlns", ns.c_str(), root);
  xml_CreateAndAddAttributeNode(doc, "xsi:schemaLocation", location.c_str(), root);
  xml_AppendChildToParent(root, xml_DocumentNode(doc));
  return root;
}

bool Fields_WriteLeaves(XmlDocument* doc, XmlNode parent, const structs_type* type, const void* data, size_t size,
                        bool replace, std::map<std::string, int>* counts, int first, int limit) {
  const std::vector<std::string> leaves = Fields_LeafNames(type, data);
  const size_t end = limit > 0 && leaves.size() > static_cast<size_t>(limit) ? static_cast<size_t>(limit) : leaves.size();
  std::unordered_map<std::string, std::vector<XmlNode>> existing;
  if (replace) existing = ChildrenByName(parent);
  for (size_t i = first > 0 ? static_cast<size_t>(first) : 0; i < end; i++) {
    const std::string& leaf = leaves[i];
    if (xml_GetError() < 0) return false;
    std::string text;
    if (!LeafText(type, leaf, data, size, &text)) return false;
    XmlNode old;
    if (replace) {
      // The n-th element of the name written replaces the n-th one there.
      auto found = existing.find(leaf);
      const size_t n = static_cast<size_t>((*counts)[leaf]++);
      if (found != existing.end() && n < found->second.size()) old = found->second[n];
    }
    XmlNode el;
    if (old) {
      el = xml_CreateElement(doc, leaf.c_str());
      xml_InsertBefore(el, old);
      xml_RemoveChild(parent, old);
    } else {
      el = xml_CreateChildElement(doc, leaf.c_str(), parent);
    }
    xml_CreateAndAddTextNode(doc, text.c_str(), el);
  }
  return xml_GetError() >= 0;
}

std::vector<uint8_t> Fields_TakeBuffer(ExBuffer* buf, std::vector<uint8_t> data) {
  // Moving a vector keeps its storage address, so the comparison recognises data that was moved in
  // and left in place.
  if (buf->data == data.data() || buf->data == nullptr) return data;
  const auto* p = static_cast<const uint8_t*>(buf->data);
  // The bytes are copied before the free below, and a negative size counts as empty. An owned
  // replacement must come from the malloc family.
  std::vector<uint8_t> out(p, p + (buf->size > 0 ? buf->size : 0));
  if (buf->owned) std::free(buf->data);
  return out;
}

int Fields_ReportXmlFailure() {
  Event_Report(".", EVENTLOG_ERROR_TYPE, xml_GetErrorText());
  // Set after the event report, so that nothing done while reporting can replace it.
  platform::SetLastError(platform::ERR_XML);
  return -1;
}

bool Fields_StoredXmlParses(const std::string& path) {
  if (!platform::PathExists(path)) return true;
  // Creating the document resets the XML state, so this check belongs before a write sequence, not
  // within one.
  XmlDocumentPtr doc = xml_CreateDocument();
  if (xml_LoadFile(doc.get(), path.c_str()) >= 0) {
    // A file that vanishes after the existence test makes the load return 1 with a failure
    // recorded. It counts as missing, and the state must be cleared for the next sequence.
    xml_ClearError();
    return true;
  }
  Fields_ReportXmlFailure();
  return false;
}

int Fields_SaveAsIs(XmlDocument* doc, const std::string& path) {
  if (xml_GetError() >= 0) xml_SaveFile(doc, path.c_str());
  return xml_GetError() < 0 ? Fields_ReportXmlFailure() : 0;
}

int Fields_Save(XmlDocument* doc, XmlNode root, const std::string& path) {
  if (xml_GetError() >= 0) xml_IndentTree(doc, root, 0);
  return Fields_SaveAsIs(doc, path);
}

void Fields_Indent(Fields_Document* d) {
  if (xml_GetError() >= 0) xml_IndentTree(d->doc.get(), d->root, 0);
}

// XML Schemas of the configuration files.
#include "runtime/xsd.h"

#include <cstring>
#include <vector>

#include "platform/settings.h"
#include "runtime/xmlfields.h"
#include "support/structs/structs.h"
#include "support/structs/type/boolean.h"

namespace {

// A prefix must be an XML name without a colon.
bool IsNcName(const std::string& s) {
  // Digits, '-' and '.' may not come first: "A-1" passes and "2AB" does not. The cast to unsigned
  // char matters because the character tests are undefined for negative values.
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = std::isalpha(c) || c == '_' || (i > 0 && (std::isdigit(c) || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// An xs:restriction of the base (none for NULL).
XmlNode Restriction(XmlDocument* doc, XmlNode simple, const char* base) {
  const char* attrs[] = {base ? "base" : nullptr, base, nullptr};
  return Xsd_Element(doc, simple, "xs:restriction", attrs);
}

void Facet(XmlDocument* doc, XmlNode restriction, const char* facet, const std::string& value) {
  const char* attrs[] = {"value", value.c_str(), nullptr};
  Xsd_Element(doc, restriction, facet, attrs);
}

void Enumerate(XmlDocument* doc, XmlNode simple, const structs_id_entry* names) {
  XmlNode r = Restriction(doc, simple, "xs:string");
  // The table ends at an entry without a name. A null table leaves a plain string restriction that
  // accepts any text.
  for (const structs_id_entry* e = names; e != nullptr && e->name != nullptr; e++) Facet(doc, r, "xs:enumeration", e->name);
}

// The content of the leaf's xs:simpleType, by the name of its type.
void SimpleContent(XmlDocument* doc, XmlNode simple, const structs_type* t) {
  const std::string name = t->name ? t->name : "";
  static const char* const kSigned[4] = {"xs:byte", "xs:short", "xs:int", "xs:long"};
  static const char* const kUnsigned[4] = {"xs:unsignedByte", "xs:unsignedShort", "xs:unsignedInt", "xs:unsignedLong"};
  const intptr_t arg0 = t->args[0].num;
  if (name == "id") {
    Enumerate(doc, simple, t->args[0].ids);
  } else if (name == "bitfield") {
    Enumerate(doc, simple, t->args[2].ids);
  } else if (name == "boolean") {
    // Off and On, and the word pair the type writes when it is another: a
    // schema of Off and On alone would refuse every file that such a field
    // was written into.
    XmlNode r = Restriction(doc, simple, "xs:string");
    Facet(doc, r, "xs:enumeration", "Off");
    Facet(doc, r, "xs:enumeration", "On");
    const intptr_t pair = t->args[1].num;
    intptr_t pairs = 0;
    while (BooleanWords[pairs][0] != nullptr) pairs++;
    if (pair >= 0 && pair < pairs && std::strcmp(BooleanWords[pair][0], "Off") != 0) {
      Facet(doc, r, "xs:enumeration", BooleanWords[pair][0]);
      Facet(doc, r, "xs:enumeration", BooleanWords[pair][1]);
    }
  } else if (name == "chanconfignstring" || name == "fixedstring" || name == "linktagnstring" ||
             name == "fixeddata" || name == "time" || name == "stime") {
    uint64_t length = name == "fixeddata" ? 2ull * t->size : name == "time" ? 19 : name == "stime" ? 9 : t->size;
    Facet(doc, Restriction(doc, simple, "xs:string"), "xs:maxLength", std::to_string(length));
  } else if (name == "int" || name == "uint") {
    Restriction(doc, simple, arg0 >= 0 && arg0 <= 7 ? (name == "int" ? kSigned : kUnsigned)[arg0 % 4] : nullptr);
  } else if (name == "float" || name == "double") {
    // The single and the double float descriptors ("float" and "double", the
    // argument telling which).
    Restriction(doc, simple, arg0 == 0 ? "xs:float" : arg0 == 1 ? "xs:double" : nullptr);
  } else {
    // "var" and every other type: any text. (An xs:simpleType without a
    // restriction is no schema at all: every validator refuses to compile it.)
    Restriction(doc, simple, "xs:string");
  }
}

// Appends one xs:element per leaf (see Xsd_WriteFields); optional leaves get
// minOccurs 0.
int32_t WriteFields(XmlDocument* doc, XmlNode sequence, const structs_type* type, int first, int limit, bool optional) {
  if (xml_GetError() < 0 || doc == nullptr || !sequence || type == nullptr) return -1;
  // Leaves of a cleared value: the layout, not one record's contents.
  std::vector<uint8_t> zero(type->size > 0 ? type->size : 1, 0);
  const std::vector<std::string> leaves = Fields_LeafNames(type, zero.data());
  const int count = static_cast<int>(leaves.size());
  const int end = limit > 0 && count > limit ? limit : count;
  for (int i = first < 0 ? 0 : first; i < end; i++) {
    const std::string& leaf = leaves[static_cast<size_t>(i)];
    void* at = zero.data();
    const structs_type* lt = structs_resolve_path(type, leaf.c_str(), &at, 0);
    const char* attrs[] = {"name", leaf.c_str(), optional ? "minOccurs" : nullptr, "0", nullptr};
    XmlNode el = Xsd_Element(doc, sequence, "xs:element", attrs);
    XmlNode simple = xml_CreateChildElement(doc, "xs:simpleType", el);
    if (lt != nullptr) {
      SimpleContent(doc, simple, lt);
    } else {
      Restriction(doc, simple, "xs:string");
    }
    if (xml_GetError() < 0) {
      std::string message = "<" + leaf + "> " + xml_GetErrorMessage();
      xml_SetError(xml_GetError(), message.c_str());
      break;
    }
  }
  return xml_GetError();
}

// WriteFields, memory that cannot be had recorded as a failure.
int32_t WriteFieldsNoThrow(XmlDocument* doc, XmlNode sequence, const structs_type* type, int first, int limit,
                           bool optional) {
  try {
    return WriteFields(doc, sequence, type, first, limit, optional);
  } catch (...) {
    xml_SetError(XML_E_OUTOFMEMORY, "Creating the schema's fields failed: out of memory");
    return xml_GetError();
  }
}

}  // namespace

XmlNode Xsd_Element(XmlDocument* doc, XmlNode parent, const char* name, const char* const* attributes) {
  XmlNode el = xml_CreateChildElement(doc, name, parent);
  // Walks the list two entries at a time, name then value, until a null name. A null list gives an
  // element without attributes.
  for (const char* const* a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    xml_CreateAndAddAttributeNode(doc, a[0], a[1], el);
  }
  return el;
}

int32_t Xsd_WriteFields(XmlDocument* doc, XmlNode sequence, const structs_type* type, int first, int limit) {
  return WriteFieldsNoThrow(doc, sequence, type, first, limit, false);
}

int32_t Xsd_WriteOptionalFields(XmlDocument* doc, XmlNode sequence, const structs_type* type, int first, int limit) {
  return WriteFieldsNoThrow(doc, sequence, type, first, limit, true);
}

XmlNode Xsd_NewSchemaDocument(XmlDocument* doc, const std::string& prefix, const std::string& ns) {
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8' standalone='yes'");
  xml_CreateAndAddCommentNode(doc, "Created Automatically by Meridane.");
  // The prefix becomes part of an attribute name below, so a family such as "2AB" has to be
  // refused first. The empty node returned makes later calls that append to it do nothing.
  if (!IsNcName(prefix)) {
    xml_SetError(-1, ("Invalid family name '" + prefix + "'").c_str());
    return nullptr;
  }
  XmlNode schema = xml_CreateElement(doc, "xs:schema");
  const std::string xmlnsPrefix = "xmlns:" + prefix;
  xml_CreateAndAddAttributeNode(doc, "xmlns:xs", XSD_SCHEMA_NAMESPACE, schema);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", XSD_INSTANCE_NAMESPACE, schema);
  xml_CreateAndAddAttributeNode(doc, xmlnsPrefix.c_str(), ns.c_str(), schema);
  // The target namespace and the prefix are bound to the same text, which must equal the default
  // namespace that Fields_NewDataDocument declares for the data file.
  xml_CreateAndAddAttributeNode(doc, "targetNamespace", ns.c_str(), schema);
  // Makes the elements declared inside the sequence belong to the target namespace, as the data
  // file's default namespace places them there.
  xml_CreateAndAddAttributeNode(doc, "elementFormDefault", "qualified", schema);
  xml_AppendChildToParent(schema, xml_DocumentNode(doc));
  return schema;
}

bool Xsd_SchemaPath(const char* dir, const char* kindName, std::string* path) {
  std::string d = dir ? dir : "";
  while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  // Cuts off the device directory: "/cfg/TAMUX_1/" with kind "ai" gives
  // "/cfg/SCHEMA/TAMUX_ai.xsd". A bare "TAMUX_1" has no '/' and fails, leaving path unchanged,
  // while "./TAMUX_1" works.
  size_t sep = d.find_last_of('/');
  if (sep == std::string::npos) {
    xml_SetError(-1, "Invalid Pathname");
    return false;
  }
  const std::string schemaDir = d.substr(0, sep) + "/SCHEMA";
  // The directory is made here so that the later save has somewhere to put its file.
  platform::MakeDirs(schemaDir, 0755);
  *path = schemaDir + "/" + Fields_SchemaFileName(dir, kindName);
  return true;
}

// Described fields as XML elements, for the configuration writers.
//
// The writers store a record's fields as child elements named by the leaves'
// dotted paths, each holding the leaf's text (structs_get_text). A text that
// the reader would refuse when it reads the file back (an infinity, a value
// below the smallest float the reader takes, a name missing from its table)
// fails the write instead, so that no file is ever written that its own
// reader cannot read. Also the naming shared by the data files and their
// schemas, the path and leaf helpers the configuration readers share, and the
// failure report of an XML write.
#pragma once
#include <cstddef>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/plugin_ex.h"
#include "runtime/xml.h"

struct structs_type;

// Base of every namespace of the suite's configuration files (no trailing slash).
constexpr const char* XSD_NAMESPACE_BASE = "http://www.corvane.com/kandor";
constexpr const char* XSD_SCHEMA_NAMESPACE = "http://www.w3.org/2001/XMLSchema";
constexpr const char* XSD_INSTANCE_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";

// dir + "/" + name.
std::string Fields_Join(const char* dir, const std::string& name);
// The last component of a directory path (trailing separators ignored).
std::string Fields_LastComponent(const char* dir);
// The family of a device directory: its last component cut at its last '_',
// at most five characters ("TAMUX_1" gives "TAMUX").
std::string Fields_Family5(const char* dir);
// Namespace of the device file (kindName NULL) or of a kind's channel file.
std::string Fields_Namespace(const char* dir, const char* kindName);
// The schema's file name: "TAMUX.xsd" or "TAMUX_ai.xsd".
std::string Fields_SchemaFileName(const char* dir, const char* kindName);

// The leaf paths of the type over data (the support library's list released).
std::vector<std::string> Fields_LeafNames(const structs_type* type, const void* data);

// Starts a new data document: the head and the root element with the
// namespace and schema location of the file. Returns the root.
XmlNode Fields_NewDataDocument(XmlDocument* doc, const char* rootName, const char* dir, const char* kindName);

// Writes the leaves of the type (those from index first up to, not
// including, limit when limit is above 0) from data (size bytes) as a child element of
// parent. With replace, the n-th element of a name written through the same
// counts replaces the n-th existing child of that name (appended when there
// is none), so that fields of the same name in two blocks keep their
// document order; otherwise the elements are appended. False with the XML
// state failed ("<leaf> message") when a text cannot be made or would not
// read back.
bool Fields_WriteLeaves(XmlDocument* doc, XmlNode parent, const structs_type* type, const void* data, size_t size,
                        bool replace, std::map<std::string, int>* counts, int first = 0, int limit = 0);

// Saves the document as it stands (temporary file and rename), unless a
// failure is recorded; then reports: 0, or -1 after the failure report.
int Fields_SaveAsIs(XmlDocument* doc, const std::string& path);
// Indents the tree from root, then Fields_SaveAsIs.
int Fields_Save(XmlDocument* doc, XmlNode root, const std::string& path);

// A data document built in memory and the path it is to be saved at.
struct Fields_Document {
  XmlDocumentPtr doc;
  XmlNode root;
  std::string path;
};
// Indents a built document from its root unless a failure is recorded. The
// writers do it while they build, before any file of the write is touched,
// so that only the save itself is left to fail after the binary files.
void Fields_Indent(Fields_Document* d);
// Saves a built (and indented) document.
inline int Fields_Save(Fields_Document* d) { return Fields_SaveAsIs(d->doc.get(), d->path); }

// The bytes a plug-in's undecorating export left in buf, which was given
// data: data itself when the export kept it, else a copy of its replacement
// (freed when the export set owned).
std::vector<uint8_t> Fields_TakeBuffer(ExBuffer* buf, std::vector<uint8_t> data);

// Reports the recorded XML failure to the event log, sets the error number
// and the last error to 1465 and returns -1.
int Fields_ReportXmlFailure();

// Runs the body of a reader or writer so that no exception leaves it: memory
// that cannot be had gives -1 with the error number 8, any other exception
// -1 with 13; what the body did before stays done, as with any failure.
template <typename Body>
int Fields_NoThrow(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
  } catch (const std::length_error&) {
    platform::SetLastError(platform::ERR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    platform::SetLastError(platform::ERR_INVALID_DATA);
  }
  return -1;
}

// True when a stored XML file parses (a missing file counts as parsing). A
// file that does not parse is reported like any XML failure; the XML state
// then holds its message.
bool Fields_StoredXmlParses(const std::string& path);

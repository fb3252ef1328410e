// XML Schemas of the configuration files.
//
// Beside each XML configuration file the writers put a schema that describes
// it, in the directory "SCHEMA" next to the device directories: "TAMUX.xsd"
// for a device's "config.xml", "TAMUX_ai.xsd" for its "ai.xml" (family TAMUX).
// Each leaf of a described record becomes an element whose simple type
// follows the leaf's descriptor type. Local elements are qualified
// (elementFormDefault): the data files declare their namespace as the
// default, so every element in them is in it.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/xml.h"

struct structs_type;

// Appends one xs:element per leaf of the type to the sequence node, for the
// leaf indexes from first up to, not including, limit when limit is above 0
// and the leaf count is larger, else up to the last leaf. Returns the XML
// state (negative: failed, the message then prefixed "<leaf> "); -1 without
// writing when the state has already failed or doc or sequence is missing.
int32_t Xsd_WriteFields(XmlDocument* doc, XmlNode sequence, const structs_type* type, int first, int limit);
// The same with minOccurs 0 on each element: for fields that a write may
// leave out of a file (the common settings of a device, a channel's extra
// data).
int32_t Xsd_WriteOptionalFields(XmlDocument* doc, XmlNode sequence, const structs_type* type, int first, int limit);

// Starts a schema document: the head and the xs:schema element for the
// namespace with the prefix declared for it. Returns the xs:schema element.
XmlNode Xsd_NewSchemaDocument(XmlDocument* doc, const std::string& prefix, const std::string& ns);

// The path of the schema of a device directory's file (kindName NULL: the
// device file), its directory created when missing; false with the XML
// failure "Invalid Pathname" when dir has no parent directory.
bool Xsd_SchemaPath(const char* dir, const char* kindName, std::string* path);

// Appends an element of the name with attributes (name/value pairs, NULL
// ends) to parent; returns it.
XmlNode Xsd_Element(XmlDocument* doc, XmlNode parent, const char* name, const char* const* attributes);

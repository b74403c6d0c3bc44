// The Redfish types dmiweb answers with, each at the version it declares, and the properties
// it uses of each: the version is the one that holds every one of them (a property added to
// a type in a later version needs the declared version raised with it; the tests check every
// answer against this table). From the table come the $metadata document and dmiweb's own
// schema for the maker's extensions (the "VarnellDmiweb" namespace), whose types are described
// in a table of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dmiweb::redfish {

struct SchemaType {
  // The @odata.type without its "#", e.g. "Drive.v1_13_0.Drive".
  std::string type;
  // The DMTF schema file that defines it; empty for dmiweb's own.
  std::string file;
  // The property paths used, "/" between levels ("Links/Storage"), each followed by the
  // version of the type that added it where that is later than 1.0 ("Links/Storage 1.13");
  // an array's members are at the array's path, and annotations ("Members@odata.count") need
  // no row.
  std::vector<std::string> properties;
};

// A property of dmiweb's own schema.
struct OwnProperty {
  // Its path, as in SchemaType's rows.
  std::string path;
  // A value: "Edm.String", "Edm.Int64" or "Edm.Boolean". An object: the name of the complex type
  // this schema gives it, whose properties are the rows below its path. A link: the type of the
  // resource it leads to ("StorageController.StorageController"). "Collection(...)" around an
  // object's or a link's type for an array.
  std::string type;
  std::string description;
  // A value that managers may set.
  bool settable = false;
  // An object's: what its type is.
  std::string type_description = {};
  // "This property shall contain " and the description, unless given.
  std::string long_description = {};
};

// A type of dmiweb's own schema: an object of the maker's under "Oem", or a resource collection.
struct OwnType {
  std::string name;
  bool collection = false;
  std::string description;
  // "This type shall contain " and the description, unless given.
  std::string long_description = {};
  std::vector<OwnProperty> properties;
};

// The namespace of dmiweb's own types and the version they are at.
inline constexpr const char* kOwnNamespace = "VarnellDmiweb";
inline constexpr const char* kOwnVersion = "v1_0_0";

const std::vector<OwnType>& OwnTypes();
// Every type answered: DMTF's, and dmiweb's own with the rows of their properties.
const std::vector<SchemaType>& SchemaTypes();
// A row's path, and the version (major, minor) that added it.
std::string PropertyPath(const std::string& row);
std::pair<int, int> PropertySince(const std::string& row);
// The version a type declares: 1.13 of "Drive.v1_13_0.Drive", 1.0 of an unversioned one.
std::pair<int, int> DeclaredVersion(const SchemaType& type);
// The type of an @odata.type value (with its "#"); null when dmiweb declares no such type.
const SchemaType* FindSchemaType(const std::string& odata_type);

// /redfish/v1/$metadata: a reference to every schema the types come from.
std::string MetadataDocument();
// Where dmiweb's own schema is served, and the schema itself (CSDL).
inline constexpr const char* kOemSchemaPath = "/redfish/v1/Schemas/VarnellDmiweb_v1.xml";
std::string OemSchemaDocument();

}  // namespace dmiweb::redfish

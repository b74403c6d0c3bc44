// dmiweb's own schema (CSDL), written from the table of its types: the maker's extensions that
// its answers carry under "Oem", each an object typed "#VarnellDmiweb.v1_0_0.<type>", and the
// event history's type.
#include <cctype>
#include <map>

#include "tools/dmiweb/redfish_schema.h"

namespace dmiweb::redfish {
namespace {

std::string Versioned() { return std::string(kOwnNamespace) + "." + kOwnVersion; }

// The text as an XML attribute's value between double quotes.
std::string Attribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "Collection(X)" is an array of X.
bool IsArray(const std::string& type) { return type.starts_with("Collection("); }
std::string MemberType(const std::string& type) {
  return IsArray(type) ? type.substr(11, type.size() - 12) : type;
}

// A value is of an Edm type; a link names a type of another schema ("Event.Event"); an object,
// one of this schema.
enum class Kind { kValue, kObject, kLink };
Kind KindOf(const std::string& type) {
  if (type.starts_with("Edm.")) return Kind::kValue;
  return MemberType(type).find('.') == std::string::npos ? Kind::kObject : Kind::kLink;
}

// The description and, unless given, the long one: `subject` ("This type shall contain ")
// and the description with its first letter small.
void Describe(std::string* out, const std::string& indent, const std::string& description,
              const std::string& long_description, const char* subject) {
  std::string long_text = long_description;
  if (long_text.empty()) {
    long_text = description;
    if (!long_text.empty()) long_text[0] = static_cast<char>(std::tolower(long_text[0]));
    long_text = subject + long_text;
  }
  *out += indent + "<Annotation Term=\"OData.Description\" String=\"" + Attribute(description) +
          "\"/>\n";
  *out += indent + "<Annotation Term=\"OData.LongDescription\" String=\"" + Attribute(long_text) +
          "\"/>\n";
}

void WriteProperty(std::string* out, const OwnProperty& property) {
  const std::string indent = "        ";
  const std::string inner = indent + "  ";
  const Kind kind = KindOf(property.type);
  const bool array = IsArray(property.type);
  const char* element = kind == Kind::kLink ? "NavigationProperty" : "Property";
  std::string type = property.type;
  if (kind == Kind::kObject) {
    std::string name = Versioned() + "." + MemberType(type);
    type = array ? "Collection(" + name + ")" : name;
  }
  *out += indent + "<" + element + " Name=\"" + property.path + "\" Type=\"" + type + "\"";
  // An object is always there; so is a single link (a collection of links takes no Nullable).
  if (kind == Kind::kObject || (kind == Kind::kLink && !array)) *out += " Nullable=\"false\"";
  *out += ">\n";
  // A single link is answered as a reference.
  if (kind == Kind::kLink && !array) {
    *out += inner + "<Annotation Term=\"OData.AutoExpandReferences\"/>\n";
  }
  // Who may set an object is said by each of its properties.
  if (kind != Kind::kObject) {
    *out += inner + "<Annotation Term=\"OData.Permissions\" EnumMember=\"OData.Permission/" +
            (property.settable ? "ReadWrite" : "Read") + "\"/>\n";
  }
  Describe(out, inner, property.description, property.long_description,
           "This property shall contain ");
  *out += indent + "</" + element + ">\n";
}

// One type: the properties directly below it, then the type of each object among them, made of
// the rows below the object's path. Only the types of the table stand on a base.
void WriteType(std::string* out, const OwnType& type, bool in_table) {
  const std::string indent = "      ";
  const char* element = type.collection ? "EntityType" : "ComplexType";
  *out += indent + "<" + element + " Name=\"" + type.name + "\"";
  if (in_table) {
    *out += type.collection ? " BaseType=\"Resource.v1_0_0.ResourceCollection\""
                            : " BaseType=\"Resource.OemObject\"";
  }
  *out += ">\n";
  if (!type.collection) {
    *out += indent + "  <Annotation Term=\"OData.AdditionalProperties\" Bool=\"false\"/>\n";
  }
  Describe(out, indent + "  ", type.description, type.long_description,
           type.collection ? "This resource shall contain " : "This type shall contain ");
  std::vector<OwnType> objects;
  for (const OwnProperty& property : type.properties) {
    if (property.path.find('/') != std::string::npos) continue;
    WriteProperty(out, property);
    if (KindOf(property.type) != Kind::kObject) continue;
    OwnType& object = objects.emplace_back();
    object.name = MemberType(property.type);
    object.description = property.type_description;
    const std::string below = property.path + "/";
    for (const OwnProperty& row : type.properties) {
      if (!row.path.starts_with(below)) continue;
      object.properties.push_back(row);
      object.properties.back().path = row.path.substr(below.size());
    }
  }
  *out += indent + "</" + element + ">\n";
  for (const OwnType& object : objects) WriteType(out, object, false);
}

}  // namespace

std::string OemSchemaDocument() {
  // Every type stands on Resource's; the schemas that links lead to are referenced by name.
  std::map<std::string, std::string> linked;
  for (const OwnType& type : OwnTypes()) {
    for (const OwnProperty& property : type.properties) {
      if (KindOf(property.type) != Kind::kLink) continue;
      std::string target = MemberType(property.type);
      std::string schema = target.substr(0, target.find('.'));
      linked[schema + "_v1.xml"] = schema;
    }
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n"
      "  <edmx:Reference "
      "Uri=\"http://docs.oasis-open.org/odata/odata/v4.0/errata03/csdl/vocabularies/"
      "Org.OData.Core.V1.xml\">\n"
      "    <edmx:Include Namespace=\"Org.OData.Core.V1\" Alias=\"OData\"/>\n"
      "  </edmx:Reference>\n"
      "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/RedfishExtensions_v1.xml\">\n"
      "    <edmx:Include Namespace=\"RedfishExtensions.v1_0_0\" Alias=\"Redfish\"/>\n"
      "  </edmx:Reference>\n"
      "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/Resource_v1.xml\">\n"
      "    <edmx:Include Namespace=\"Resource\"/>\n"
      "    <edmx:Include Namespace=\"Resource.v1_0_0\"/>\n"
      "  </edmx:Reference>\n";
  for (const auto& [file, schema] : linked) {
    out += "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/" + file + "\">\n";
    out += "    <edmx:Include Namespace=\"" + schema + "\"/>\n";
    out += "  </edmx:Reference>\n";
  }
  const std::string schema_open =
      "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"";
  const std::string owner =
      "      <Annotation Term=\"Redfish.OwningEntity\" String=\"Varnell\"/>\n";
  out += "  <edmx:DataServices>\n";
  out += schema_open + kOwnNamespace + "\">\n" + owner + "    </Schema>\n";
  out += schema_open + Versioned() + "\">\n" + owner;
  for (const OwnType& type : OwnTypes()) WriteType(&out, type, true);
  out +=
      "    </Schema>\n"
      "  </edmx:DataServices>\n"
      "</edmx:Edmx>\n";
  return out;
}

}  // namespace dmiweb::redfish

/*
 * Holds two constant tables, the service's own types with their descriptions and the list of types
 * it answers with, and derives lookups and the $metadata document from them. OwnTypes is the
 * source for the first; SchemaTypes turns its entries into rows of the second, behind the standard
 * types. PropertyPath and PropertySince take one property row apart, DeclaredVersion reads a
 * type's name, and FindSchemaType and MetadataDocument walk the finished list. Both tables are
 * built on first use and stay constant afterwards, so no call has to come before another.
 */
#include "tools/dmiweb/redfish_schema.h"

#include <map>
#include <set>

namespace dmiweb::redfish {
namespace {

// Collections name their members and little else.
SchemaType CollectionType(const std::string& name) {
  // "DriveCollection" gives the type "DriveCollection.DriveCollection" from
  // "DriveCollection_v1.xml". With no version part in the name, DeclaredVersion yields 1.0, which
  // fits since neither property row carries a later version.
  return {name + "." + name, name + "_v1.xml", {"Name", "Members"}};
}

}  // namespace

// Rows are flat, with nesting told by the path. WriteType skips a path with a "/" at its own level
// and picks it up through the object row above it, so "Port/Id" needs a row "Port" whose type has
// no dot; without that row it would drop out of the schema. A parent is matched by prefix, so its
// children need not follow it directly, but the order of the rows is the order in which the schema
// lists them.
const std::vector<OwnType>& OwnTypes() {
  // Stands for the fourth positional member of OwnProperty, settable. Rows that leave it out keep
  // the default false and are written with the permission Read instead of ReadWrite.
  constexpr bool kSettable = true;
  // Initialized once, on the first call, even when threads race for it. Object rows name their
  // members so that type_description can be given while settable, which lies before it, keeps its
  // default.
  static const std::vector<OwnType> types = {
      {"Drive",
       false,
       "The maker's view of a drive: what the storage-devices group says of it.",
       "",
       {{"Protocol", "Edm.String", "The drive's protocol as the maker names it: SCSI."},
        {"DeviceType", "Edm.String",
         "What kind of device it is, as the storage-devices group names it."},
        {"RegistryType", "Edm.String",
         "The device's type as the operating system's device map names it."},
        {"LogicalUnit", "Edm.String", "The device's logical unit number, in hexadecimal."},
        {"Removable", "Edm.String",
         "Whether the medium can be removed, as the storage-devices group says."},
        {"MediaLoaded", "Edm.Boolean", "Whether a medium is loaded."},
        {"FailurePredictionStatus", "Edm.String",
         "The failure-prediction status of the device's operational state."},
        {.path = "PredictionControl",
         .type = "PredictionControl",
         .description = "The device's prediction control.",
         .type_description = "How the device's failure prediction is run."},
        {"PredictionControl/PredictionMode", "Edm.Int64", "The prediction mode: 0, 1 or 2.",
         kSettable},
        {"PredictionControl/MonitoringState", "Edm.Int64",
         "1 when monitoring is on, 0 when switched off, 3 when not supported.", kSettable},
        {"PredictionControl/MonitoringStateText", "Edm.String", "The monitoring state's name."},
        {"PredictionControl/PollInterval", "Edm.Int64", "Poll ticks between looks at the device.",
         kSettable},
        {"PredictionControl/PredictionStopped", "Edm.Boolean",
         "Whether monitoring is on but a poll interval below 1 keeps the device from being "
         "polled again."},
        {"PredictionControl/MonitoringSettable", "Edm.Boolean",
         "Whether monitoring and the interval can be set."}}},
      {"DriveLinks",
       false,
       "The maker's links of a drive.",
       "",
       {{.path = "Port",
         .type = "DrivePort",
         .description = "The drive's SCSI port and its connection.",
         .type_description = "A drive's SCSI port and the connection to its controller's port."},
        {"Port/Id", "Edm.String", "The port's index."},
        {"Port/Address", "Edm.String", "The port's address: the SCSI target id."},
        {"Port/TransferRateMBps", "Edm.Int64", "The negotiated transfer rate, megabytes a second."},
        {"Port/DataWidthBits", "Edm.Int64", "The negotiated data width, bits."},
        {"Port/ControllerPort", "Edm.String",
         "The index of the controller port it is connected to."},
        {"Controller", "StorageController.StorageController",
         "The storage controller the drive is behind."}}},
      {"StorageController",
       false,
       "The maker's view of a storage controller.",
       "",
       {{"DeviceProtocol", "Edm.String",
         "The protocol of the devices behind it as the maker names it: SCSI."},
        {"DriverVersion", "Edm.String", "The driver's name and version."},
        {"SupportTelephone", "Edm.String", "The maker's support telephone number."},
        {.path = "Ports",
         .type = "Collection(ControllerPort)",
         .description = "The controller's ports.",
         .type_description = "One port of a storage controller."},
        {"Ports/Id", "Edm.String", "The port's index."},
        {"Ports/PortKind", "Edm.String", "What kind of port it is."},
        {"Ports/Address", "Edm.String", "The port's address."},
        {"Ports/Capability", "Edm.String", "What the port can do."},
        {"Ports/DataWidthBits", "Edm.Int64", "The port's data width, bits."},
        {"Ports/MaxRateMBps", "Edm.Int64", "The port's highest rate, megabytes a second."}}},
      {"EventRecord",
       false,
       "The DMI facts of an event.",
       "",
       {{"Sequence", "Edm.Int64", "The Service Layer's sequence number of the event."},
        {"TimeMs", "Edm.Int64", "When the Service Layer stored it, milliseconds since 1970."},
        {"DmiSeverity", "Edm.Int64", "The DMI severity."},
        {"DmiSeverityName", "Edm.String", "The DMI severity's name."},
        {"EventType", "Edm.Int64", "The component's event type."},
        {"AssociatedGroup", "Edm.String", "The class string of the group the event is about."},
        {"RowKey", "Edm.Int64", "The key of the row the event is about."}}},
      {"EventHistory",
       true,
       "The component's events from the Service Layer's history, a page at a time.",
       "This resource shall contain a page of the component's events, oldest first.",
       {{.path = "Members",
         .type = "Collection(Event.Event)",
         .description = "The events of this page.",
         .long_description = "This property shall contain the events of this page, each an "
                             "Event."}}},
  };
  return types;
}

// The reference, and pointers to its elements such as FindSchemaType returns, stay valid because
// the vector is constant once the initializer has run. That initializer calls OwnTypes, which
// builds its own table on demand, so the two tables cannot be initialized in the wrong order.
const std::vector<SchemaType>& SchemaTypes() {
  static const std::vector<SchemaType> types = [] {
    // A number after a path is compared with the version in the type's name, so the two move
    // together: Drive stands at v1_13_0 because "Links/Storage 1.13" is its latest row. An object
    // has a row of its own besides those of its properties, as "Status" beside "Status/State".
    std::vector<SchemaType> rows = {
        {"ServiceRoot.v1_5_0.ServiceRoot",
         "ServiceRoot_v1.xml",
         {"Id", "Name", "RedfishVersion", "UUID", "Product 1.3", "Vendor 1.5", "Systems", "Chassis",
          "Managers", "SessionService", "EventService", "Links", "Links/Sessions"}},
        CollectionType("ComputerSystemCollection"),
        {"ComputerSystem.v1_10_0.ComputerSystem",
         "ComputerSystem_v1.xml",
         {"Id", "Name", "SystemType", "Status", "Status/State", "Status/HealthRollup",
          "Storage 1.1", "Links", "Links/Chassis", "Links/ManagedBy"}},
        CollectionType("ChassisCollection"),
        {"Chassis.v1_14_0.Chassis",
         "Chassis_v1.xml",
         {"Id", "Name", "ChassisType", "Status", "Status/State", "Status/HealthRollup",
          "Drives 1.14", "Links", "Links/ComputerSystems", "Links/ManagedBy", "Links/Storage 1.2"}},
        CollectionType("DriveCollection"),
        {"Drive.v1_13_0.Drive",
         "Drive_v1.xml",
         {"Id",
          "Name",
          "Manufacturer",
          "Model",
          "SerialNumber",
          "Identifiers",
          "Identifiers/DurableName",
          "Identifiers/DurableNameFormat",
          "PhysicalLocation 1.4",
          "PhysicalLocation/PartLocation",
          "PhysicalLocation/PartLocation/ServiceLabel",
          "PhysicalLocation/PartLocation/LocationType",
          "PhysicalLocation/PartLocation/LocationOrdinalValue",
          "CapacityBytes",
          "BlockSizeBytes",
          "MediaType",
          "Protocol",
          "FailurePredicted",
          "Status",
          "Status/State",
          "Status/Health",
          "Links",
          "Links/Chassis 1.2",
          "Links/Storage 1.13",
          "Links/Oem",
          "Links/Oem/Varnell",
          "Oem",
          "Oem/Varnell"}},
        CollectionType("StorageCollection"),
        {"Storage.v1_9_0.Storage",
         "Storage_v1.xml",
         {"Id",
          "Name",
          "Status",
          "Status/State",
          "Status/Health",
          "Status/HealthRollup",
          "Controllers 1.9",
          "StorageControllers",
          "StorageControllers/MemberId",
          "StorageControllers/Name 1.3",
          "StorageControllers/Manufacturer",
          "StorageControllers/Model",
          "StorageControllers/FirmwareVersion",
          "StorageControllers/SpeedGbps",
          "StorageControllers/SupportedDeviceProtocols",
          "StorageControllers/Status",
          "StorageControllers/Status/State",
          "StorageControllers/Status/Health",
          "StorageControllers/Oem",
          "StorageControllers/Oem/Varnell",
          "Drives",
          "Links",
          "Links/Enclosures"}},
        CollectionType("StorageControllerCollection"),
        {"StorageController.v1_0_0.StorageController",
         "StorageController_v1.xml",
         {"Id", "Name", "Manufacturer", "Model", "FirmwareVersion", "SpeedGbps",
          "SupportedDeviceProtocols", "Status", "Status/State", "Status/Health", "Oem",
          "Oem/Varnell"}},
        CollectionType("ManagerCollection"),
        {"Manager.v1_4_0.Manager",
         "Manager_v1.xml",
         {"Id", "Name", "ManagerType", "Model", "FirmwareVersion", "UUID", "ServiceEntryPointUUID",
          "Status", "Status/State", "Status/Health", "Links", "Links/ManagerForServers",
          "Links/ManagerForChassis"}},
        {"SessionService.v1_0_0.SessionService",
         "SessionService_v1.xml",
         {"Id", "Name", "ServiceEnabled", "SessionTimeout", "Sessions"}},
        CollectionType("SessionCollection"),
        {"Session.v1_4_0.Session",
         "Session_v1.xml",
         {"Id", "Name", "UserName", "Password", "SessionType 1.2", "CreatedTime 1.4"}},
        {"EventService.v1_7_0.EventService",
         "EventService_v1.xml",
         {"Id", "Name", "ServiceEnabled", "ServerSentEventUri 1.1", "EventFormatTypes 1.2",
          "Subscriptions"}},
        CollectionType("EventDestinationCollection"),
        {"EventDestination.v1_4_0.EventDestination",
         "EventDestination_v1.xml",
         {"Id", "Name", "Destination", "Context", "Protocol", "SubscriptionType 1.3",
          "EventFormatType 1.4"}},
        {"Event.v1_5_0.Event",
         "Event_v1.xml",
         {"Id", "Name", "Context", "Events", "Events/EventId", "Events/EventTimestamp",
          "Events/Severity", "Events/MessageSeverity 1.5", "Events/Message", "Events/MessageId",
          "Events/OriginOfCondition", "Events/Oem", "Events/Oem/Varnell"}},
    };
    // Appending the types from the other table keeps names, versions and properties in one place:
    // a type added to OwnTypes shows up here without a second entry.
    for (const OwnType& own : OwnTypes()) {
      // The file stays empty, which MetadataDocument takes as the sign to use kOemSchemaPath. The
      // reference holds just for this pass, since the next emplace_back may move the elements.
      SchemaType& type = rows.emplace_back();
      // "Drive" becomes "VarnellDmiweb.v1_0_0.Drive", so it cannot be mistaken for the standard
      // "Drive.v1_13_0.Drive" when FindSchemaType compares whole names.
      type.type = std::string(kOwnNamespace) + "." + kOwnVersion + "." + own.name;
      // A collection's name comes from the type it is based on.
      if (own.collection) type.properties.push_back("Name");
      // These paths carry no version suffix, so PropertySince reads them as 1.0, in step with
      // kOwnVersion.
      for (const OwnProperty& property : own.properties) type.properties.push_back(property.path);
    }
    return rows;
  }();
  return types;
}

// "Product 1.3" gives "Product". Without a space find returns npos, and substr then keeps the
// whole row. A path itself must therefore be free of spaces.
std::string PropertyPath(const std::string& row) { return row.substr(0, row.find(' ')); }

// The two numbers stay separate integers so that pairs compare properly: {1, 13} is later than {1,
// 4}, while as decimals 1.13 would be the smaller.
std::pair<int, int> PropertySince(const std::string& row) {
  std::size_t space = row.find(' ');
  if (space == std::string::npos) return {1, 0};
  std::size_t dot = row.find('.', space);
  // For "Links/Storage 1.13" the space is at 13 and the dot at 15, giving "1" and "13". Text after
  // a space must have the form major.minor, as std::stoi throws when it finds no digits.
  return {std::stoi(row.substr(space + 1, dot - space - 1)), std::stoi(row.substr(dot + 1))};
}

std::pair<int, int> DeclaredVersion(const SchemaType& type) {
  // "Drive.v1_13_0.Drive": major 1, minor 13; unversioned (collections): 1.0.
  std::size_t v = type.type.find(".v");
  if (v == std::string::npos) return {1, 0};
  std::size_t under = type.type.find('_', v);
  std::size_t second = type.type.find('_', under + 1);
  // In "Drive.v1_13_0.Drive" the ".v" is at 5 and the underscores at 8 and 11, so the pieces are
  // "1" and "13". The last number is left out, as property rows have just two parts to compare
  // with.
  return {std::stoi(type.type.substr(v + 2, under - v - 2)),
          std::stoi(type.type.substr(under + 1, second - under - 1))};
}

const SchemaType* FindSchemaType(const std::string& odata_type) {
  // Also protects the substr(1) below, which would throw on an empty string.
  if (odata_type.empty() || odata_type[0] != '#') return nullptr;
  for (const SchemaType& type : SchemaTypes()) {
    // The version is part of the match: "#Drive.v1_12_0.Drive" finds nothing while the table
    // declares v1_13_0.
    if (type.type == odata_type.substr(1)) return &type;
  }
  return nullptr;
}

// Groups the namespaces by file first, so that several types of one file share a single reference.
// Resource_v1.xml is entered by hand because no row of SchemaTypes names it. The map and the sets
// sort their entries, which makes the text the same on every call.
std::string MetadataDocument() {
  // Each file with the namespaces used from it: the unversioned one and the declared version.
  std::map<std::string, std::set<std::string>> files = {
      {"Resource_v1.xml", {"Resource", "Resource.v1_0_0"}}};
  for (const SchemaType& type : SchemaTypes()) {
    // "Drive.v1_13_0.Drive" gives "Drive.v1_13_0" here and "Drive" as the base.
    // "DriveCollection.DriveCollection" gives "DriveCollection" for both, hence the test before
    // the second insert.
    std::string versioned = type.type.substr(0, type.type.rfind('.'));
    std::string base = versioned.substr(0, versioned.find('.'));
    std::string file = type.file.empty() ? kOemSchemaPath : type.file;
    files[file].insert(base);
    if (versioned != base) files[file].insert(versioned);
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
  for (const auto& [file, namespaces] : files) {
    // A leading slash marks a path on this service, which is used as it stands; other entries are
    // bare file names below the DMTF address. The key is never empty, since an empty file was
    // replaced above.
    std::string uri = file[0] == '/' ? file : "http://redfish.dmtf.org/schemas/v1/" + file;
    out += "  <edmx:Reference Uri=\"" + uri + "\">\n";
    for (const std::string& name : namespaces) {
      // Names and addresses are written without XML escaping, so table entries must not contain
      // characters such as "&" or a double quote.
      out += "    <edmx:Include Namespace=\"" + name + "\"/>\n";
    }
    out += "  </edmx:Reference>\n";
  }
  // The container names ServiceRoot's version literally. It has to change together with the
  // ServiceRoot row in SchemaTypes, because the references above include just the version declared
  // there.
  out +=
      "  <edmx:DataServices>\n"
      "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"Service\">\n"
      "      <EntityContainer Name=\"Service\" Extends=\"ServiceRoot.v1_5_0.ServiceContainer\"/>\n"
      "    </Schema>\n"
      "  </edmx:DataServices>\n"
      "</edmx:Edmx>\n";
  return out;
}

}  // namespace dmiweb::redfish

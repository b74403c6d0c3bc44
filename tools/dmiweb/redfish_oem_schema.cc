// dmiweb's own schema (CSDL): the maker's extensions that its answers carry under "Oem",
// each an object typed "#VarnellDmiweb.v1_0_0.<type>", and the event history's type.
#include "tools/dmiweb/redfish_schema.h"

namespace dmiweb::redfish {

std::string OemSchemaDocument() {
  return R"csdl(<?xml version="1.0" encoding="UTF-8"?>
<edmx:Edmx xmlns:edmx="http://docs.oasis-open.org/odata/ns/edmx" Version="4.0">
  <edmx:Reference Uri="http://docs.oasis-open.org/odata/odata/v4.0/errata03/csdl/vocabularies/Org.OData.Core.V1.xml">
    <edmx:Include Namespace="Org.OData.Core.V1" Alias="OData"/>
  </edmx:Reference>
  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/RedfishExtensions_v1.xml">
    <edmx:Include Namespace="RedfishExtensions.v1_0_0" Alias="Redfish"/>
  </edmx:Reference>
  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/Resource_v1.xml">
    <edmx:Include Namespace="Resource"/>
    <edmx:Include Namespace="Resource.v1_0_0"/>
  </edmx:Reference>
  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/Event_v1.xml">
    <edmx:Include Namespace="Event"/>
  </edmx:Reference>
  <edmx:Reference Uri="http://redfish.dmtf.org/schemas/v1/StorageController_v1.xml">
    <edmx:Include Namespace="StorageController"/>
  </edmx:Reference>
  <edmx:DataServices>
    <Schema xmlns="http://docs.oasis-open.org/odata/ns/edm" Namespace="VarnellDmiweb">
      <Annotation Term="Redfish.OwningEntity" String="Varnell"/>
    </Schema>
    <Schema xmlns="http://docs.oasis-open.org/odata/ns/edm" Namespace="VarnellDmiweb.v1_0_0">
      <Annotation Term="Redfish.OwningEntity" String="Varnell"/>
      <ComplexType Name="Drive" BaseType="Resource.OemObject">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="The maker's view of a drive: what the storage-devices group says of it."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain the maker's view of a drive: what the storage-devices group says of it."/>
        <Property Name="Protocol" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The drive's protocol as the maker names it: SCSI."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the drive's protocol as the maker names it: SCSI."/>
        </Property>
        <Property Name="DeviceType" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="What kind of device it is, as the storage-devices group names it."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain what kind of device it is, as the storage-devices group names it."/>
        </Property>
        <Property Name="RegistryType" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The device's type as the operating system's device map names it."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the device's type as the operating system's device map names it."/>
        </Property>
        <Property Name="LogicalUnit" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The device's logical unit number, in hexadecimal."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the device's logical unit number, in hexadecimal."/>
        </Property>
        <Property Name="Removable" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="Whether the medium can be removed, as the storage-devices group says."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain whether the medium can be removed, as the storage-devices group says."/>
        </Property>
        <Property Name="MediaLoaded" Type="Edm.Boolean">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="Whether a medium is loaded."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain whether a medium is loaded."/>
        </Property>
        <Property Name="FailurePredictionStatus" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The failure-prediction status of the device's operational state."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the failure-prediction status of the device's operational state."/>
        </Property>
        <Property Name="PredictionControl" Type="VarnellDmiweb.v1_0_0.PredictionControl" Nullable="false">
          <Annotation Term="OData.Description" String="The device's prediction control."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the device's prediction control."/>
        </Property>
      </ComplexType>
      <ComplexType Name="PredictionControl">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="How the device's failure prediction is run."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain how the device's failure prediction is run."/>
        <Property Name="PredictionMode" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/ReadWrite"/>
          <Annotation Term="OData.Description" String="The prediction mode: 0, 1 or 2."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the prediction mode: 0, 1 or 2."/>
        </Property>
        <Property Name="MonitoringState" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/ReadWrite"/>
          <Annotation Term="OData.Description" String="1 when monitoring is on, 0 when switched off, 3 when not supported."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain 1 when monitoring is on, 0 when switched off, 3 when not supported."/>
        </Property>
        <Property Name="MonitoringStateText" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The monitoring state's name."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the monitoring state's name."/>
        </Property>
        <Property Name="PollInterval" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/ReadWrite"/>
          <Annotation Term="OData.Description" String="Poll ticks between looks at the device."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain poll ticks between looks at the device."/>
        </Property>
        <Property Name="PredictionStopped" Type="Edm.Boolean">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="Whether monitoring is on but a poll interval below 1 keeps the device from being polled again."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain whether monitoring is on but a poll interval below 1 keeps the device from being polled again."/>
        </Property>
        <Property Name="MonitoringSettable" Type="Edm.Boolean">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="Whether monitoring and the interval can be set."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain whether monitoring and the interval can be set."/>
        </Property>
      </ComplexType>
      <ComplexType Name="DriveLinks" BaseType="Resource.OemObject">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="The maker's links of a drive."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain the maker's links of a drive."/>
        <Property Name="Port" Type="VarnellDmiweb.v1_0_0.DrivePort" Nullable="false">
          <Annotation Term="OData.Description" String="The drive's SCSI port and its connection."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the drive's SCSI port and its connection."/>
        </Property>
        <NavigationProperty Name="Controller" Type="StorageController.StorageController" Nullable="false">
          <Annotation Term="OData.AutoExpandReferences"/>
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The storage controller the drive is behind."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the storage controller the drive is behind."/>
        </NavigationProperty>
      </ComplexType>
      <ComplexType Name="DrivePort">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="A drive's SCSI port and the connection to its controller's port."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain a drive's SCSI port and the connection to its controller's port."/>
        <Property Name="Id" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The port's index."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the port's index."/>
        </Property>
        <Property Name="Address" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The port's address: the SCSI target id."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the port's address: the SCSI target id."/>
        </Property>
        <Property Name="TransferRateMBps" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The negotiated transfer rate, megabytes a second."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the negotiated transfer rate, megabytes a second."/>
        </Property>
        <Property Name="DataWidthBits" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The negotiated data width, bits."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the negotiated data width, bits."/>
        </Property>
        <Property Name="ControllerPort" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The index of the controller port it is connected to."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the index of the controller port it is connected to."/>
        </Property>
      </ComplexType>
      <ComplexType Name="StorageController" BaseType="Resource.OemObject">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="The maker's view of a storage controller."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain the maker's view of a storage controller."/>
        <Property Name="DeviceProtocol" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The protocol of the devices behind it as the maker names it: SCSI."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the protocol of the devices behind it as the maker names it: SCSI."/>
        </Property>
        <Property Name="DriverVersion" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The driver's name and version."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the driver's name and version."/>
        </Property>
        <Property Name="SupportTelephone" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The maker's support telephone number."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the maker's support telephone number."/>
        </Property>
        <Property Name="Ports" Type="Collection(VarnellDmiweb.v1_0_0.ControllerPort)" Nullable="false">
          <Annotation Term="OData.Description" String="The controller's ports."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the controller's ports."/>
        </Property>
      </ComplexType>
      <ComplexType Name="ControllerPort">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="One port of a storage controller."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain one port of a storage controller."/>
        <Property Name="Id" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The port's index."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the port's index."/>
        </Property>
        <Property Name="PortKind" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="What kind of port it is."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain what kind of port it is."/>
        </Property>
        <Property Name="Address" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The port's address."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the port's address."/>
        </Property>
        <Property Name="Capability" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="What the port can do."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain what the port can do."/>
        </Property>
        <Property Name="DataWidthBits" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The port's data width, bits."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the port's data width, bits."/>
        </Property>
        <Property Name="MaxRateMBps" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The port's highest rate, megabytes a second."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the port's highest rate, megabytes a second."/>
        </Property>
      </ComplexType>
      <ComplexType Name="EventRecord" BaseType="Resource.OemObject">
        <Annotation Term="OData.AdditionalProperties" Bool="false"/>
        <Annotation Term="OData.Description" String="The DMI facts of an event."/>
        <Annotation Term="OData.LongDescription" String="This type shall contain the DMI facts of an event."/>
        <Property Name="Sequence" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The Service Layer's sequence number of the event."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the Service Layer's sequence number of the event."/>
        </Property>
        <Property Name="TimeMs" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="When the Service Layer stored it, milliseconds since 1970."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain when the Service Layer stored it, milliseconds since 1970."/>
        </Property>
        <Property Name="DmiSeverity" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The DMI severity."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the DMI severity."/>
        </Property>
        <Property Name="DmiSeverityName" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The DMI severity's name."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the DMI severity's name."/>
        </Property>
        <Property Name="EventType" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The component's event type."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the component's event type."/>
        </Property>
        <Property Name="AssociatedGroup" Type="Edm.String">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The class string of the group the event is about."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the class string of the group the event is about."/>
        </Property>
        <Property Name="RowKey" Type="Edm.Int64">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The key of the row the event is about."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the key of the row the event is about."/>
        </Property>
      </ComplexType>
      <EntityType Name="EventHistory" BaseType="Resource.v1_0_0.ResourceCollection">
        <Annotation Term="OData.Description" String="The component's events from the Service Layer's history, a page at a time."/>
        <Annotation Term="OData.LongDescription" String="This resource shall contain a page of the component's events, oldest first."/>
        <NavigationProperty Name="Members" Type="Collection(Event.Event)">
          <Annotation Term="OData.Permissions" EnumMember="OData.Permission/Read"/>
          <Annotation Term="OData.Description" String="The events of this page."/>
          <Annotation Term="OData.LongDescription" String="This property shall contain the events of this page, each an Event."/>
        </NavigationProperty>
      </EntityType>
    </Schema>
  </edmx:DataServices>
</edmx:Edmx>
)csdl";
}

}  // namespace dmiweb::redfish

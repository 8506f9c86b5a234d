// The change tables of the schema update, as data.
#include "schemaengine/engine.h"

namespace {
// Constant data that drives the schema update: two change tables walked row by row, and two add
// tables with further values for the definitions those rows create. A change row holds its target,
// an operation and the operand; small builders fill the fields an operation leaves idle. Row order
// matters, because later rows refer to definitions added by earlier ones. A target with nickname
// -1 is found by name, while another nickname is used in place of the name.
constexpr ATTRCHANGE Set(const char16_t* name, int32_t nick, uint32_t bits) {
  return {kAttrSetFlags, kRowChange, name, nick, kFieldFlags, bits, ""};
}
// The remaining values stand in the aAddTable row with the same nickname, so the two rows have to
// be edited together.
constexpr ATTRCHANGE Add(const char16_t* name, int32_t nick) {
  return {kAttrAdd, kRowAdd, name, nick, kFieldNone, 0, ""};
}
}  // namespace

#define OID_ROW(name, text) {kAttrOID, kRowChange, name, -1, kFieldOID, 0, text}
// The argument is turned into text and joined to the prefix: LDAP(42) gives
// 2.16.840.1.187001.1.27.4.42. It must be a literal number, as # does not expand a constant's
// name.
#define LDAP(n) "2.16.840.1.187001.1.27.4." #n

// The add rows come before the last syntax rows, which look up creatorsname and modifiersName by
// name and would be skipped while these are undefined.
const ATTRCHANGE attrTable[] = {
    Set(u"userCertificate", -1, SF_PUBLIC_READ),
    Set(u"cACertificate", -1, SF_PUBLIC_READ),
    Set(u"deltaRevocationList", -1, SF_PUBLIC_READ),
    Set(u"crossCertificatePair", -1, SF_PUBLIC_READ),
    Set(u"certificateRevocationList", -1, SF_PUBLIC_READ),
    Set(u"authorityRevocationList", -1, SF_PUBLIC_READ),
    Set(u"attributeCertificate", -1, SF_PUBLIC_READ),
    {kAttrSyntax, kRowChange, u"NSCP:mgrpRFC822mailmember", -1, kFieldSyntax, 3, ""},
    {kAttrSyntax, kRowChange, u"NSCP:memberCertificateDesc", -1, kFieldSyntax, 2, ""},
    Set(u"ACL", 8, SF_SPARSE_REQUIRED),
    Set(u"Aliased Object Name", 9, SF_SPARSE_REQUIRED),
    Set(u"Back Link", 12, SF_SPARSE_REQUIRED),
    Set(u"Equivalent To Me", 178, SF_SPARSE_REQUIRED),
    Set(u"Obituary", 147, SF_SPARSE_REQUIRED),
    Set(u"Object Class", 64, SF_SPARSE_REQUIRED),
    Set(u"Security Equals", 98, SF_SPARSE_REQUIRED),
    Set(u"Used By", 191, SF_SPARSE_REQUIRED),
    Set(u"Obituary Notify", 193, SF_SPARSE_REQUIRED),
    Set(u"Reference", 148, SF_SPARSE_REQUIRED),
    Set(u"GUID", 194, SF_SPARSE_REQUIRED),
    Set(u"Public Key", 90, SF_SPARSE_OPERATIONAL),
    Set(u"Status", 104, SF_SPARSE_OPERATIONAL),
    Set(u"DS Revision", 176, SF_SPARSE_OPERATIONAL),
    Add(u"federationControl", 205),
    Add(u"federationSearchPath", 207),
    Add(u"federationDNSName", 206),
    Add(u"federationBoundaryType", 208),
    Add(u"Synvar-Associations", 210),
    Add(u"creatorsname", 212),
    Add(u"modifiersName", 213),
    {kAttrLimit, kRowChange, u"houseIdentifier", -1, kFieldLower, 1, ""},
    {kAttrLimit, kRowChange, u"houseIdentifier", -1, kFieldUpper, 32768, ""},
    {kAttrClearFlags, kRowChange, u"Obituary", 147, kFieldFlags, SF_HIDDEN, ""},
    OID_ROW(u"LDAP Host Server", LDAP(1)),
    OID_ROW(u"LDAP Group", LDAP(2)),
    OID_ROW(u"LDAP Screen Level", LDAP(3)),
    OID_ROW(u"searchSizeLimit", LDAP(4)),
    OID_ROW(u"searchTimeLimit", LDAP(5)),
    OID_ROW(u"LDAP Server Bind Limit", LDAP(6)),
    OID_ROW(u"LDAP Server Idle Timeout", LDAP(7)),
    OID_ROW(u"LDAP Enable TCP", LDAP(8)),
    OID_ROW(u"LDAP Enable UDP", LDAP(9)),
    OID_ROW(u"LDAP Enable SSL", LDAP(10)),
    OID_ROW(u"LDAP TCP Port", LDAP(11)),
    OID_ROW(u"LDAP UDP Port", LDAP(12)),
    OID_ROW(u"LDAP SSL Port", LDAP(13)),
    OID_ROW(u"LDAP Referral", LDAP(14)),
    OID_ROW(u"LDAP Server List", LDAP(15)),
    OID_ROW(u"LDAP Attribute Map v11", LDAP(16)),
    OID_ROW(u"LDAP Class Map v11", LDAP(17)),
    OID_ROW(u"LDAP Allow Clear Text Password", LDAP(18)),
    OID_ROW(u"LDAP Anonymous Identity", LDAP(19)),
    OID_ROW(u"LDAP Server", LDAP(20)),
    OID_ROW(u"LDAP:searchCatalogUsage", LDAP(21)),
    OID_ROW(u"LDAP:keyMaterialName", LDAP(22)),
    OID_ROW(u"LDAP:searchReferralUsage", LDAP(23)),
    OID_ROW(u"LDAP:otherReferralUsage", LDAP(24)),
    OID_ROW(u"extensionInfo", LDAP(42)),
    OID_ROW(u"Internet EMail Address", "0.9.2342.19200300.100.1.3"),
    {kAttrSyntax, kRowChange, u"creatorsname", -1, kFieldSyntax, 3, ""},
    {kAttrSyntax, kRowChange, u"modifiersName", -1, kFieldSyntax, 3, ""},
    {kAttrEnd, 0, u"", 0, kFieldNone, 0, ""},
};
// The walkers stop at kAttrEnd and use no length, so without the end row they would read past the
// array. The fixed count makes an added or dropped row a build error until the number is updated.
static_assert(sizeof attrTable / sizeof attrTable[0] == 62, "61 rows and the end row");

// Has one row for each kAttrAdd row of attrTable; nickname -1 marks the end.
const ATTRADD aAddTable[] = {
    {205, u"federationControl", 0x800800, 15, 0, 0xFFFFFFFF, "2.16.840.1.187001.1.141.4.4"},
    {207, u"federationSearchPath", 0x800840, 6, 0, 0xFFFFFFFF, "2.16.840.1.187001.1.141.4.2"},
    {206, u"federationDNSName", 0x801840, 1, 0, 0xFFFFFFFF, "2.16.840.1.187001.1.141.4.3"},
    {208, u"federationBoundaryType", 0x800A40, 8, 0, 0xFFFFFFFF, "2.16.840.1.187001.1.141.4.1"},
    {210, u"Synvar-Associations", 0x800800, 15, 0, 0xFFFFFFFF, "2.16.840.1.187001.1.14.4.1.4"},
    {212, u"creatorsName", 0x800B40, 3, 0, 0xFFFFFFFF, "2.5.18.3"},
    {213, u"modifiersName", 0x800B40, 3, 0, 0xFFFFFFFF, "2.5.18.4"},
    {-1, u"", 0, 0, 0, 0, ""},
};
static_assert(sizeof aAddTable / sizeof aAddTable[0] == 8, "7 rows and the end row");

// Five runs, each closed by -1, where an empty run is a lone -1. This one reads as 143, three
// empty runs, then 52, 37, 26, 44 and 38. Leaving out one -1 would shift the runs after it to the
// wrong rule.
const int32_t NC_AXD_CONT_LOGIN_PROP_RULES[] = {143, -1, -1, -1, -1, 52, 37, 26, 44, 38, -1};
// Three empty runs, then 208, then 205, 206 and 207, which are nicknames that attrTable adds.
const int32_t NC_FEDERATION_BOUNDARY_RULES[] = {-1, -1, -1, 208, -1, 205, 206, 207, -1};
const int32_t NC_AXD_EMPTY_RECORD_RULES[] = {-1, -1, -1, -1, -1};
const DSACL noACL[] = {{0xFFFFFFFFu, 0, 0}};
const int32_t cList[] = {131, 134, 129, 125, 186, 200, -1};

namespace {
// The bits travel in the field that member rows use for a nickname; the null member keeps
// ModifyClassDefinitions from looking them up as one.
constexpr CLASSCHANGE Flags(const char16_t* name, int32_t nick, uint32_t bits) {
  return {nick, name, kRowChange, kNoRule, nullptr, bits, kClassSetFlags, ""};
}
// A memberNick of -1 becomes 0xFFFFFFFF in the unsigned field, and the member is then found by
// name.
constexpr CLASSCHANGE Member(SCHOP op, const char16_t* name, int32_t nick, int32_t rule,
                             const char16_t* member, int32_t memberNick) {
  return {nick, name, kRowChange, rule, member, uint32_t(memberNick), op, ""};
}
}  // namespace

// axdContainerLoginProperties is added first because the rows for domain, Organization and
// Organizational Unit name it as a super class, and a row whose member is not found is skipped.
// Likewise creatorsname and modifiersName need attrTable applied beforehand.
const CLASSCHANGE cTable[] = {
    {211, u"axdContainerLoginProperties", kRowAdd, kNoRule, nullptr, 0, kClassAdd, ""},
    Member(kClassAddMember, u"cRLDistributionPoint", -1, RULE_CONTAINMENT, u"VKT:Security", -1),
    Flags(u"NSCP:Nginfo3", -1, SF_CONTAINER),
    Flags(u"NSCP:NetscapeMailServer5", -1, SF_CONTAINER),
    Flags(u"NSCP:groupOfCertificates", -1, SF_CONTAINER),
    Flags(u"NSCP:mailGroup1", -1, SF_CONTAINER),
    Flags(u"applicationProcess", -1, SF_CONTAINER),
    Flags(u"applicationEntity", -1, SF_CONTAINER),
    Flags(u"dSA", -1, SF_CONTAINER),
    Flags(u"Device", 126, SF_EFFECTIVE),
    Member(kClassAddMember, u"domain", -1, RULE_SUPER_CLASSES, u"axdLoginProperties", -1),
    Member(kClassAddMember, u"domain", -1, RULE_SUPER_CLASSES, u"axdContainerLoginProperties", -1),
    Member(kClassAddMember, u"Organization", -1, RULE_SUPER_CLASSES,
           u"axdContainerLoginProperties", -1),
    Member(kClassAddMember, u"Organizational Unit", -1, RULE_SUPER_CLASSES,
           u"axdContainerLoginProperties", -1),
    {209, u"federationBoundary", kRowAdd, kNoRule, nullptr, 0, kClassAdd, ""},
    Flags(u"YCP Server", 130, SF_SPARSE_OPERATIONAL),
    {-1, u"LDAP Server", kRowChange, kNoRule, nullptr, 0, kClassOID, "2.16.840.1.187001.1.27.6.1"},
    {-1, u"LDAP Group", kRowChange, kNoRule, nullptr, 0, kClassOID, "2.16.840.1.187001.1.27.6.2"},
    Member(kClassRemoveMember, u"Partition", 135, RULE_SUPER_CLASSES, u"Top", 143),
    Member(kClassRemoveMember, u"federationBoundary", -1, RULE_SUPER_CLASSES, u"Top", 143),
    Member(kClassRemoveMember, u"Country", 125, RULE_CONTAINMENT, u"Organization", 131),
    Member(kClassAddMember, u"Top", 143, RULE_OPTIONAL, u"creatorsname", -1),
    Member(kClassAddMember, u"Top", 143, RULE_OPTIONAL, u"modifiersName", -1),
    Member(kClassRemoveMember, u"QELP Manager", -1, RULE_MANDATORY, u"Database Volume Name", -1),
    Member(kClassAddMember, u"QELP Manager", -1, RULE_OPTIONAL, u"Database Volume Name", -1),
    {0, nullptr, 0, kNoRule, nullptr, 0, kClassEnd, ""},
};
// The end is recognised by kClassEnd alone; the end row's nickname is 0, not the -1 of the add
// tables.
static_assert(sizeof cTable / sizeof cTable[0] == 26, "25 rows and the end row");

const CLASSADD cAddTable[] = {
    {211, u"axdContainerLoginProperties", 0x32, NC_AXD_CONT_LOGIN_PROP_RULES, noACL,
     "2.16.840.1.187001.1.1.6.1.34"},
    {209, u"federationBoundary", 0x200032, NC_FEDERATION_BOUNDARY_RULES, noACL,
     "2.16.840.1.187001.1.141.6.1"},
    {-1, u"", 0, NC_AXD_EMPTY_RECORD_RULES, noACL, ""},
};
static_assert(sizeof cAddTable / sizeof cAddTable[0] == 3, "2 rows and the end row");

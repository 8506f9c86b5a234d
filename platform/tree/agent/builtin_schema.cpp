/*
 * Holds the built-in schema as two constant tables, attributes and classes, and serves them in two
 * ways. The static lookups hand out interface records, built once from the tables and kept for the
 * process. InstallBuiltInSchema brings a store's schema up to the tables: it creates missing
 * attributes first, then missing classes, completes class rules that named classes not yet made,
 * and last aligns definitions that were there before. Rows refer to each other by nickname, and
 * those nicknames are mapped to the store's entry IDs while a definition is being loaded.
 * Definitions that do not match a row in kind, nickname and name count as the user's and are not
 * aligned.
 */
#include "builtin_schema.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "tree/codes.h"
#include "tree/oid.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/types.h"
#include "value_syntax.h"

namespace treeagent {

namespace {

using treestore::kSfContainer;
using treestore::kSfEffective;
using treestore::kSfNonRemovable;
using treestore::kSfSingleValued;
using treestore::kSfSized;
using treestore::kSfString;

// Ends the rule lists, and as a trustee it ends the template lists too. It can therefore never be
// a real member: the loops in LoadedClassDef stop at the first one they meet.
constexpr uint32_t kEnd = 0xFFFFFFFFu;
// The two pseudo classes class rules may name.
constexpr uint32_t kPseudoClassA = 0xFF000014;
// No rule list below names either of the two. ValidRuleMember lets them stand in class rules, so a
// stored rule that names one keeps it when AlignClass rebuilds the list.
constexpr uint32_t kPseudoClassB = 0xFF000015;
// An empty rule list is the terminator alone, not a null pointer. LoadedClassDef reads the first
// element of each list without a null check, so a class row must give a list for all five slots.
constexpr uint32_t kNone[] = {kEnd};
// One more than the highest nickname in the tables, 247. Indexes from 248 on count the rows
// without a nickname, so a row given the nickname 248 would clash with the first of those,
// "Partition Status".
constexpr int kNicknameSlots = 248;
// Upper bound of a sized built-in string.
constexpr uint32_t kSizedUpper = 64;

// Nicknames the directory's tools name keep their meaning; the nicknames no
// tool names are plain octet-string attributes, so that every nickname of
// the built-in range is defined. The rows without a nickname are the
// stand-in's own attributes.
const BuiltInAttribute kAttributes[] = {
    {7, u"Agent Attribute 7", 9, 0, "2.16.840.1.187001.4.7", 0},
    {8, u"ACL", 17, 0, "2.16.840.1.187001.4.8", 0},
    {9, u"Aliased Object Name", 1, kSfSingleValued, "2.16.840.1.187001.4.9", 0},
    {10, u"Agent Attribute 10", 9, 0, "2.16.840.1.187001.4.10", 0},
    {11, u"Agent Attribute 11", 9, 0, "2.16.840.1.187001.4.11", 0},
    {12, u"Back Link", 23, kSfNonRemovable, "2.16.840.1.187001.4.12", 0},
    {13, u"Agent Attribute 13", 9, 0, "2.16.840.1.187001.4.13", 0},
    {14, u"ID List", 9, 0, "2.16.840.1.187001.4.14", 0},
    {15, u"Agent Attribute 15", 9, 0, "2.16.840.1.187001.4.15", 0},
    {16, u"Agent Attribute 16", 9, 0, "2.16.840.1.187001.4.16", 0},
    {17, u"Agent Attribute 17", 9, 0, "2.16.840.1.187001.4.17", 0},
    {18, u"Server Key", 9, kSfSingleValued, "2.16.840.1.187001.4.18", 0},
    {19, u"Agent Attribute 19", 9, 0, "2.16.840.1.187001.4.19", 0},
    {20, u"Agent Attribute 20", 9, 0, "2.16.840.1.187001.4.20", 0},
    {21, u"Agent Attribute 21", 9, 0, "2.16.840.1.187001.4.21", 0},
    {22, u"Agent Attribute 22", 9, 0, "2.16.840.1.187001.4.22", 0},
    {23, u"Agent Attribute 23", 9, 0, "2.16.840.1.187001.4.23", 0},
    {24, u"Agent Attribute 24", 9, 0, "2.16.840.1.187001.4.24", 0},
    {25, u"Agent Attribute 25", 9, 0, "2.16.840.1.187001.4.25", 0},
    {26, u"Login Allowed Time Map", 9, kSfSingleValued, "2.16.840.1.187001.4.26", 0},
    {27, u"Agent Attribute 27", 9, 0, "2.16.840.1.187001.4.27", 0},
    {28, u"Agent Attribute 28", 9, 0, "2.16.840.1.187001.4.28", 0},
    {29, u"Agent Attribute 29", 9, 0, "2.16.840.1.187001.4.29", 0},
    {30, u"Agent Attribute 30", 9, 0, "2.16.840.1.187001.4.30", 0},
    {31, u"Agent Attribute 31", 9, 0, "2.16.840.1.187001.4.31", 0},
    {32, u"Agent Attribute 32", 9, 0, "2.16.840.1.187001.4.32", 0},
    {33, u"Agent Attribute 33", 9, 0, "2.16.840.1.187001.4.33", 0},
    {34, u"Agent Attribute 34", 9, 0, "2.16.840.1.187001.4.34", 0},
    {35, u"Agent Attribute 35", 9, 0, "2.16.840.1.187001.4.35", 0},
    {36, u"Inherited ACL", 17, 0, "2.16.840.1.187001.4.36", 0},
    {37, u"Login Grace Limit", 8, kSfSingleValued, "2.16.840.1.187001.4.37", 0},
    {38, u"Login Grace Remaining", 8, kSfSingleValued, "2.16.840.1.187001.4.38", 0},
    {39, u"Synchronized Up To", 19, kSfNonRemovable, "2.16.840.1.187001.4.39", 0},
    {40, u"Agent Attribute 40", 9, 0, "2.16.840.1.187001.4.40", 0},
    {41, u"Agent Attribute 41", 9, 0, "2.16.840.1.187001.4.41", 0},
    {42, u"Agent Attribute 42", 9, 0, "2.16.840.1.187001.4.42", 0},
    {43, u"Agent Attribute 43", 9, 0, "2.16.840.1.187001.4.43", 0},
    {44, u"Login Intruder Limit", 8, kSfSingleValued, "2.16.840.1.187001.4.44", 0},
    {45, u"Agent Attribute 45", 9, 0, "2.16.840.1.187001.4.45", 0},
    {46, u"Agent Attribute 46", 9, 0, "2.16.840.1.187001.4.46", 0},
    {47, u"Agent Attribute 47", 9, 0, "2.16.840.1.187001.4.47", 0},
    {48, u"Agent Attribute 48", 9, 0, "2.16.840.1.187001.4.48", 0},
    {49, u"Agent Attribute 49", 9, 0, "2.16.840.1.187001.4.49", 0},
    {50, u"Agent Attribute 50", 9, 0, "2.16.840.1.187001.4.50", 0},
    {51, u"Agent Attribute 51", 9, 0, "2.16.840.1.187001.4.51", 0},
    {52, u"Login Maximum Simultaneous", 8, kSfSingleValued, "2.16.840.1.187001.4.52", 0},
    {53, u"Agent Attribute 53", 9, 0, "2.16.840.1.187001.4.53", 0},
    {54, u"Agent Attribute 54", 9, 0, "2.16.840.1.187001.4.54", 0},
    {55, u"Agent Attribute 55", 9, 0, "2.16.840.1.187001.4.55", 0},
    {56, u"Agent Attribute 56", 9, 0, "2.16.840.1.187001.4.56", 0},
    {57, u"Equivalent Rights", 1, 0, "2.16.840.1.187001.4.57", 0},
    {58, u"Agent Attribute 58", 9, 0, "2.16.840.1.187001.4.58", 0},
    {59, u"Agent Attribute 59", 9, 0, "2.16.840.1.187001.4.59", 0},
    {60, u"Agent Attribute 60", 9, 0, "2.16.840.1.187001.4.60", 0},
    {61, u"Network Address", 12, 0, "2.16.840.1.187001.4.61", 0},
    {62, u"Agent Attribute 62", 9, 0, "2.16.840.1.187001.4.62", 0},
    {63, u"Agent Attribute 63", 9, 0, "2.16.840.1.187001.4.63", 0},
    {64, u"Object Class", 20, kSfNonRemovable, "2.16.840.1.187001.4.64", 0},
    {65, u"Agent Attribute 65", 9, 0, "2.16.840.1.187001.4.65", 0},
    {66, u"Agent Attribute 66", 9, 0, "2.16.840.1.187001.4.66", 0},
    {67, u"Agent Attribute 67", 9, 0, "2.16.840.1.187001.4.67", 0},
    {68, u"Agent Attribute 68", 9, 0, "2.16.840.1.187001.4.68", 0},
    {69, u"Agent Attribute 69", 9, 0, "2.16.840.1.187001.4.69", 0},
    {70, u"Agent Attribute 70", 9, 0, "2.16.840.1.187001.4.70", 0},
    {71, u"Agent Attribute 71", 9, 0, "2.16.840.1.187001.4.71", 0},
    {72, u"Agent Attribute 72", 9, 0, "2.16.840.1.187001.4.72", 0},
    {73, u"Agent Attribute 73", 9, 0, "2.16.840.1.187001.4.73", 0},
    {74, u"Agent Attribute 74", 9, 0, "2.16.840.1.187001.4.74", 0},
    {75, u"Agent Attribute 75", 9, 0, "2.16.840.1.187001.4.75", 0},
    {76, u"Agent Attribute 76", 9, 0, "2.16.840.1.187001.4.76", 0},
    {77, u"Agent Attribute 77", 9, 0, "2.16.840.1.187001.4.77", 0},
    {78, u"Agent Attribute 78", 9, 0, "2.16.840.1.187001.4.78", 0},
    {79, u"Agent Attribute 79", 9, 0, "2.16.840.1.187001.4.79", 0},
    {80, u"Agent Attribute 80", 9, 0, "2.16.840.1.187001.4.80", 0},
    {81, u"Agent Attribute 81", 9, 0, "2.16.840.1.187001.4.81", 0},
    {82, u"Agent Attribute 82", 9, 0, "2.16.840.1.187001.4.82", 0},
    {83, u"Agent Attribute 83", 9, 0, "2.16.840.1.187001.4.83", 0},
    {84, u"Agent Attribute 84", 9, 0, "2.16.840.1.187001.4.84", 0},
    {85, u"Agent Attribute 85", 9, 0, "2.16.840.1.187001.4.85", 0},
    {86, u"Agent Attribute 86", 9, 0, "2.16.840.1.187001.4.86", 0},
    {87, u"Agent Attribute 87", 9, 0, "2.16.840.1.187001.4.87", 0},
    {88, u"Private Key", 9, kSfSingleValued, "2.16.840.1.187001.4.88", 0},
    {89, u"Agent Attribute 89", 9, 0, "2.16.840.1.187001.4.89", 0},
    {90, u"Public Key", 9, kSfSingleValued, "2.16.840.1.187001.4.90", 0},
    {91, u"Agent Attribute 91", 9, 0, "2.16.840.1.187001.4.91", 0},
    {92, u"Agent Attribute 92", 9, 0, "2.16.840.1.187001.4.92", 0},
    {93, u"Agent Attribute 93", 9, 0, "2.16.840.1.187001.4.93", 0},
    {94, u"Replica", 16, kSfNonRemovable, "2.16.840.1.187001.4.94", 0},
    {95, u"Agent Attribute 95", 9, 0, "2.16.840.1.187001.4.95", 0},
    {96, u"Agent Attribute 96", 9, 0, "2.16.840.1.187001.4.96", 0},
    {97, u"Agent Attribute 97", 9, 0, "2.16.840.1.187001.4.97", 0},
    {98, u"Security Equals", 1, 0, "2.16.840.1.187001.4.98", 0},
    {99, u"Agent Attribute 99", 9, 0, "2.16.840.1.187001.4.99", 0},
    {100, u"Agent Attribute 100", 9, 0, "2.16.840.1.187001.4.100", 0},
    {101, u"Agent Attribute 101", 9, 0, "2.16.840.1.187001.4.101", 0},
    {102, u"Agent Attribute 102", 9, 0, "2.16.840.1.187001.4.102", 0},
    {103, u"Agent Attribute 103", 9, 0, "2.16.840.1.187001.4.103", 0},
    {104, u"Status", 8, kSfSingleValued, "2.16.840.1.187001.4.104", 0},
    {105, u"Agent Attribute 105", 9, 0, "2.16.840.1.187001.4.105", 0},
    {106, u"Agent Attribute 106", 9, 0, "2.16.840.1.187001.4.106", 0},
    {107, u"Agent Attribute 107", 9, 0, "2.16.840.1.187001.4.107", 0},
    {108, u"Agent Attribute 108", 9, 0, "2.16.840.1.187001.4.108", 0},
    {109, u"Agent Attribute 109", 9, 0, "2.16.840.1.187001.4.109", 0},
    {110, u"Agent Attribute 110", 9, 0, "2.16.840.1.187001.4.110", 0},
    {111, u"Agent Attribute 111", 9, 0, "2.16.840.1.187001.4.111", 0},
    {112, u"Agent Attribute 112", 9, 0, "2.16.840.1.187001.4.112", 0},
    {113, u"Agent Attribute 113", 9, 0, "2.16.840.1.187001.4.113", 0},
    {114, u"Agent Attribute 114", 9, 0, "2.16.840.1.187001.4.114", 0},
    {115, u"Agent Attribute 115", 9, 0, "2.16.840.1.187001.4.115", 0},
    {116, u"Former Class", 3, kSfString, "2.16.840.1.187001.4.116", 0},
    {117, u"Agent Attribute 117", 9, 0, "2.16.840.1.187001.4.117", 0},
    {118, u"Agent Attribute 118", 9, 0, "2.16.840.1.187001.4.118", 0},
    {119, u"Agent Attribute 119", 9, 0, "2.16.840.1.187001.4.119", 0},
    {120, u"Agent Attribute 120", 9, 0, "2.16.840.1.187001.4.120", 0},
    {123, u"Agent Attribute 123", 9, 0, "2.16.840.1.187001.4.123", 0},
    {124, u"Agent Attribute 124", 9, 0, "2.16.840.1.187001.4.124", 0},
    {127, u"Agent Attribute 127", 9, 0, "2.16.840.1.187001.4.127", 0},
    {128, u"Agent Attribute 128", 9, 0, "2.16.840.1.187001.4.128", 0},
    {132, u"Agent Attribute 132", 9, 0, "2.16.840.1.187001.4.132", 0},
    {133, u"Agent Attribute 133", 9, 0, "2.16.840.1.187001.4.133", 0},
    {136, u"Agent Attribute 136", 9, 0, "2.16.840.1.187001.4.136", 0},
    {137, u"Agent Attribute 137", 9, 0, "2.16.840.1.187001.4.137", 0},
    {138, u"Agent Attribute 138", 9, 0, "2.16.840.1.187001.4.138", 0},
    {139, u"Agent Attribute 139", 9, 0, "2.16.840.1.187001.4.139", 0},
    {140, u"Agent Attribute 140", 9, 0, "2.16.840.1.187001.4.140", 0},
    {141, u"Agent Attribute 141", 9, 0, "2.16.840.1.187001.4.141", 0},
    {142, u"Agent Attribute 142", 9, 0, "2.16.840.1.187001.4.142", 0},
    {146, u"Agent Attribute 146", 9, 0, "2.16.840.1.187001.4.146", 0},
    {147, u"Obituary", 9, kSfNonRemovable, "2.16.840.1.187001.4.147", 0},
    {148, u"Reference", 1, kSfNonRemovable, "2.16.840.1.187001.4.148", 0},
    {149, u"Agent Attribute 149", 9, 0, "2.16.840.1.187001.4.149", 0},
    {150, u"Agent Attribute 150", 9, 0, "2.16.840.1.187001.4.150", 0},
    {151, u"Agent Attribute 151", 9, 0, "2.16.840.1.187001.4.151", 0},
    {152, u"Agent Attribute 152", 9, 0, "2.16.840.1.187001.4.152", 0},
    {153, u"Agent Attribute 153", 9, 0, "2.16.840.1.187001.4.153", 0},
    {154, u"Home Server", 1, kSfSingleValued, "2.16.840.1.187001.4.154", 0},
    {155, u"Agent Attribute 155", 9, 0, "2.16.840.1.187001.4.155", 0},
    {156, u"Agent Attribute 156", 9, 0, "2.16.840.1.187001.4.156", 0},
    {157, u"Agent Attribute 157", 9, 0, "2.16.840.1.187001.4.157", 0},
    {158, u"Agent Attribute 158", 9, 0, "2.16.840.1.187001.4.158", 0},
    {159, u"Agent Attribute 159", 9, 0, "2.16.840.1.187001.4.159", 0},
    {160, u"Agent Attribute 160", 9, 0, "2.16.840.1.187001.4.160", 0},
    {161, u"Agent Attribute 161", 9, 0, "2.16.840.1.187001.4.161", 0},
    {162, u"Database Volume Name", 3, kSfSingleValued | kSfString, "2.16.840.1.187001.4.162", 0},
    {165, u"Agent Attribute 165", 9, 0, "2.16.840.1.187001.4.165", 0},
    {166, u"Agent Attribute 166", 9, 0, "2.16.840.1.187001.4.166", 0},
    {167, u"Agent Attribute 167", 9, 0, "2.16.840.1.187001.4.167", 0},
    {168, u"Agent Attribute 168", 9, 0, "2.16.840.1.187001.4.168", 0},
    {169, u"Agent Attribute 169", 9, 0, "2.16.840.1.187001.4.169", 0},
    {170, u"Agent Attribute 170", 9, 0, "2.16.840.1.187001.4.170", 0},
    {171, u"Agent Attribute 171", 9, 0, "2.16.840.1.187001.4.171", 0},
    {172, u"Agent Attribute 172", 9, 0, "2.16.840.1.187001.4.172", 0},
    {173, u"Agent Attribute 173", 9, 0, "2.16.840.1.187001.4.173", 0},
    {174, u"Agent Attribute 174", 9, 0, "2.16.840.1.187001.4.174", 0},
    {175, u"Agent Attribute 175", 9, 0, "2.16.840.1.187001.4.175", 0},
    {176, u"DS Revision", 8, kSfSingleValued, "2.16.840.1.187001.4.176", 0},
    {177, u"Agent Attribute 177", 9, 0, "2.16.840.1.187001.4.177", 0},
    {178, u"Equivalent To Me", 1, 0, "2.16.840.1.187001.4.178", 0},
    {179, u"Received Up To", 19, 0, "2.16.840.1.187001.4.179", 0},
    {180, u"Agent Attribute 180", 9, 0, "2.16.840.1.187001.4.180", 0},
    {181, u"Agent Attribute 181", 9, 0, "2.16.840.1.187001.4.181", 0},
    {182, u"Agent Attribute 182", 9, 0, "2.16.840.1.187001.4.182", 0},
    {183, u"Agent Attribute 183", 9, 0, "2.16.840.1.187001.4.183", 0},
    {184, u"Agent Attribute 184", 9, 0, "2.16.840.1.187001.4.184", 0},
    {185, u"Transitive Vector", 9, 0, "2.16.840.1.187001.4.185", 0},
    {187, u"Agent Attribute 187", 9, 0, "2.16.840.1.187001.4.187", 0},
    {188, u"Agent Attribute 188", 9, 0, "2.16.840.1.187001.4.188", 0},
    {189, u"Agent Attribute 189", 9, 0, "2.16.840.1.187001.4.189", 0},
    {190, u"Agent Attribute 190", 9, 0, "2.16.840.1.187001.4.190", 0},
    {191, u"Used By", 15, 0, "2.16.840.1.187001.4.191", 0},
    {192, u"Agent Attribute 192", 9, 0, "2.16.840.1.187001.4.192", 0},
    {193, u"Obituary Notify", 9, 0, "2.16.840.1.187001.4.193", 0},
    {194, u"GUID", 9, kSfSingleValued, "2.16.840.1.187001.4.194", 0},
    {195, u"Agent Attribute 195", 9, 0, "2.16.840.1.187001.4.195", 0},
    {196, u"Auxiliary Class Flag", 8, kSfSingleValued, "2.16.840.1.187001.4.196", 0},
    {197, u"Agent Attribute 197", 9, 0, "2.16.840.1.187001.4.197", 0},
    {198, u"Agent Attribute 198", 9, 0, "2.16.840.1.187001.4.198", 0},
    {199, u"Agent Attribute 199", 9, 0, "2.16.840.1.187001.4.199", 0},
    {201, u"Agent Attribute 201", 9, 0, "2.16.840.1.187001.4.201", 0},
    {202, u"Agent Attribute 202", 9, 0, "2.16.840.1.187001.4.202", 0},
    {203, u"Agent Attribute 203", 9, 0, "2.16.840.1.187001.4.203", 0},
    {204, u"Agent Attribute 204", 9, 0, "2.16.840.1.187001.4.204", 0},
    {205, u"federationControl", 15, 0x800800, "2.16.840.1.187001.1.141.4.4", 0},
    {206, u"federationDNSName", 1, 0x801840, "2.16.840.1.187001.1.141.4.3", 0},
    {207, u"federationSearchPath", 6, 0x800840, "2.16.840.1.187001.1.141.4.2", 0},
    {208, u"federationBoundaryType", 8, 0x800A40, "2.16.840.1.187001.1.141.4.1", 0},
    {210, u"Synvar-Associations", 15, 0x800800, "2.16.840.1.187001.1.14.4.1.4", 0},
    {212, u"creatorsName", 3, 0x800B40, "2.5.18.3", 0},
    {213, u"modifiersName", 3, 0x800B40, "2.5.18.4", 0},
    {214, u"Agent Attribute 214", 9, 0, "2.16.840.1.187001.4.214", 0},
    {215, u"Agent Attribute 215", 9, 0, "2.16.840.1.187001.4.215", 0},
    {216, u"Agent Attribute 216", 9, 0, "2.16.840.1.187001.4.216", 0},
    {217, u"Agent Attribute 217", 9, 0, "2.16.840.1.187001.4.217", 0},
    {218, u"Agent Attribute 218", 9, 0, "2.16.840.1.187001.4.218", 0},
    {219, u"Agent Attribute 219", 9, 0, "2.16.840.1.187001.4.219", 0},
    {220, u"Agent Attribute 220", 9, 0, "2.16.840.1.187001.4.220", 0},
    {221, u"Agent Attribute 221", 9, 0, "2.16.840.1.187001.4.221", 0},
    {222, u"Agent Attribute 222", 9, 0, "2.16.840.1.187001.4.222", 0},
    {223, u"Agent Attribute 223", 9, 0, "2.16.840.1.187001.4.223", 0},
    {224, u"Agent Attribute 224", 9, 0, "2.16.840.1.187001.4.224", 0},
    {225, u"Agent Attribute 225", 9, 0, "2.16.840.1.187001.4.225", 0},
    {226, u"Agent Attribute 226", 9, 0, "2.16.840.1.187001.4.226", 0},
    {227, u"Agent Attribute 227", 9, 0, "2.16.840.1.187001.4.227", 0},
    {228, u"Agent Attribute 228", 9, 0, "2.16.840.1.187001.4.228", 0},
    {229, u"Agent Attribute 229", 9, 0, "2.16.840.1.187001.4.229", 0},
    {230, u"Agent Attribute 230", 9, 0, "2.16.840.1.187001.4.230", 0},
    {231, u"Agent Attribute 231", 9, 0, "2.16.840.1.187001.4.231", 0},
    {232, u"Persistent Data", 9, kSfSingleValued, "2.16.840.1.187001.4.232", kFixedPersistentData},
    {233, u"Agent Attribute 233", 9, 0, "2.16.840.1.187001.4.233", 0},
    {234, u"Agent Attribute 234", 9, 0, "2.16.840.1.187001.4.234", 0},
    {235, u"Agent Attribute 235", 9, 0, "2.16.840.1.187001.4.235", 0},
    {236, u"Agent Attribute 236", 9, 0, "2.16.840.1.187001.4.236", 0},
    {237, u"Agent Attribute 237", 9, 0, "2.16.840.1.187001.4.237", 0},
    {238, u"Root Reference", 1, kSfSingleValued, "2.16.840.1.187001.4.238", treestore::kAttrRootReference},
    {239, u"Agent Attribute 239", 9, 0, "2.16.840.1.187001.4.239", 0},
    {240, u"CN", 3, kSfSized | kSfString, "2.16.840.1.187001.4.240", 0},
    {241, u"O", 3, kSfSized | kSfString, "2.16.840.1.187001.4.241", 0},
    {242, u"OU", 3, kSfSized | kSfString, "2.16.840.1.187001.4.242", 0},
    {243, u"T", 3, kSfSingleValued | kSfSized | kSfString, "2.16.840.1.187001.4.243", 0},
    {244, u"DC", 3, kSfSingleValued | kSfSized | kSfString, "2.16.840.1.187001.4.244", 0},
    {245, u"Description", 3, kSfString, "2.16.840.1.187001.4.245", 0},
    {246, u"Agent Attribute 246", 9, 0, "2.16.840.1.187001.4.246", 0},
    {247, u"Agent Attribute 247", 9, 0, "2.16.840.1.187001.4.247", 0},
    {treestore::kNoNickname, u"Partition Status", 9, 0, "2.16.840.1.187001.4.1000", 0},
    {treestore::kNoNickname, u"Member", 1, 0, "2.16.840.1.187001.4.1001", 0},
    {treestore::kNoNickname, u"Group Membership", 1, 0, "2.16.840.1.187001.4.1002", 0},
    {treestore::kNoNickname, u"Password Hash", 9, kSfSingleValued, "2.16.840.1.187001.4.1003", 0},
    {treestore::kNoNickname, u"tulvaneConfig", 9, kSfSingleValued, "2.16.840.1.187001.4.1004", 0},
    // Flags of encrypted replication on a partition root (its first word;
    // 0 or none: not encrypted).
    {treestore::kNoNickname, u"dsEncryptedReplicationConfig", 8, kSfSingleValued,
     "2.16.840.1.187001.4.1005", 0},
};

// In kRulesN_S, N is the nickname of the class and S the slot of the list in its row. Slots 0 and
// 1 name classes, slots 2 to 4 name attributes. The numbers are nicknames, not entry IDs:
// kRules126_2 is slot 2 of "Device" and its 240 is the attribute "CN".
constexpr uint32_t kRules121_0[] = {143, kEnd};
constexpr uint32_t kRules121_3[] = {9, kEnd};
constexpr uint32_t kRules122_0[] = {143, kEnd};
constexpr uint32_t kRules125_0[] = {143, kEnd};
constexpr uint32_t kRules125_1[] = {186, kEnd};
constexpr uint32_t kRules126_0[] = {143, kEnd};
constexpr uint32_t kRules126_1[] = {131, 134, kEnd};
constexpr uint32_t kRules126_2[] = {240, kEnd};
constexpr uint32_t kRules126_3[] = {240, kEnd};
constexpr uint32_t kRules129_0[] = {143, kEnd};
// "Locality" names itself (129) here, so its rules cannot all resolve before it exists. It depends
// on the second pass of InstallBuiltInSchema whenever it is created.
constexpr uint32_t kRules129_1[] = {131, 134, 129, kEnd};
constexpr uint32_t kRules130_0[] = {143, kEnd};
constexpr uint32_t kRules130_1[] = {131, 134, kEnd};
constexpr uint32_t kRules130_2[] = {240, kEnd};
constexpr uint32_t kRules130_3[] = {240, kEnd};
// Network Address, Status, DS Revision, Public Key and Private Key. The order counts: it becomes
// the order of the stored list, and AlignClass rewrites a stored list that holds the same members
// in another order.
constexpr uint32_t kRules130_4[] = {61, 104, 176, 90, 88, kEnd};
constexpr uint32_t kRules131_0[] = {143, kEnd};
constexpr uint32_t kRules131_1[] = {186, kEnd};
constexpr uint32_t kRules131_2[] = {241, kEnd};
constexpr uint32_t kRules131_3[] = {241, kEnd};
constexpr uint32_t kRules134_0[] = {143, kEnd};
constexpr uint32_t kRules134_1[] = {131, 134, kEnd};
constexpr uint32_t kRules134_2[] = {242, kEnd};
constexpr uint32_t kRules134_3[] = {242, kEnd};
constexpr uint32_t kRules135_0[] = {143, kEnd};
// The attribute "Replica"; slot 4 below adds "Synchronized Up To" (39).
constexpr uint32_t kRules135_3[] = {94, kEnd};
constexpr uint32_t kRules135_4[] = {39, kEnd};
// The attribute "Object Class". It is named for "Top" alone, and the other classes name "Top"
// (143) in slot 0, except "federationBoundary" (209), whose slot 0 is empty.
constexpr uint32_t kRules143_3[] = {64, kEnd};
// Every object may hold its rights ("ACL") and those it inherits
// ("Inherited ACL").
constexpr uint32_t kRules143_4[] = {245, 148, 8, 36, kEnd};
constexpr uint32_t kRules144_0[] = {143, kEnd};
constexpr uint32_t kRules145_0[] = {143, kEnd};
constexpr uint32_t kRules145_1[] = {131, 134, kEnd};
constexpr uint32_t kRules145_2[] = {240, kEnd};
constexpr uint32_t kRules145_3[] = {240, kEnd};
constexpr uint32_t kRules145_4[] = {61, kEnd};
constexpr uint32_t kRules163_0[] = {143, kEnd};
constexpr uint32_t kRules163_1[] = {131, 134, kEnd};
constexpr uint32_t kRules163_2[] = {240, kEnd};
// "Database Volume Name" (162) stands beside "CN" here, while slot 2 of the same class has "CN"
// alone.
constexpr uint32_t kRules163_3[] = {240, 162, kEnd};
constexpr uint32_t kRules164_0[] = {143, kEnd};
constexpr uint32_t kRules164_1[] = {131, 134, kEnd};
constexpr uint32_t kRules164_2[] = {240, kEnd};
constexpr uint32_t kRules164_3[] = {240, kEnd};
constexpr uint32_t kRules186_0[] = {143, kEnd};
constexpr uint32_t kRules186_2[] = {243, kEnd};
constexpr uint32_t kRules186_3[] = {243, kEnd};
constexpr uint32_t kRules200_0[] = {143, kEnd};
constexpr uint32_t kRules200_1[] = {131, 134, kEnd};
constexpr uint32_t kRules200_2[] = {244, kEnd};
constexpr uint32_t kRules200_3[] = {244, kEnd};
// With slot 4 below, this covers the four federation attributes 205 to 208; only
// "federationBoundaryType" (208) is in slot 3.
constexpr uint32_t kRules209_3[] = {208, kEnd};
constexpr uint32_t kRules209_4[] = {205, 206, 207, kEnd};
constexpr uint32_t kRules211_0[] = {143, kEnd};
// Login Maximum Simultaneous, Login Grace Limit, Login Allowed Time Map, Login Intruder Limit and
// Login Grace Remaining.
constexpr uint32_t kRules211_4[] = {52, 37, 26, 44, 38, kEnd};

// Reserved IDs of the default ACL templates: the creator of a new entry as
// trustee, and the rights to the entry itself as the protected attribute.
constexpr uint32_t kCreatorTrustee = 0xFF000003;
// Whoever makes an organization or a unit may manage what it made.
constexpr DSACL kCreatorManagesEntry[] = {
    {kCreatorTrustee, treestore::kEntryRightsId, treestore::kSupervisorEntryRight}, {kEnd, 0, 0}};

// Class nicknames share one number range with the attributes: from 7 to 247 each number belongs to
// exactly one row of the two tables, and the gaps in kAttributes (121, 122, 125 and so on) are the
// classes here. Keep it so. Present looks a nickname up without asking for its kind, so a class
// that reused an attribute's number would count as present and never be created. Rows may name
// classes further down, because installation completes such rules in a second pass.
const BuiltInClass kClasses[] = {
    {121, u"Alias", 0, {kRules121_0, kNone, kNone, kRules121_3, kNone}, "2.16.840.1.187001.6.121"},
    {122, u"External Entry", 0, {kRules122_0, kNone, kNone, kNone, kNone}, "2.16.840.1.187001.6.122"},
    {125, u"Country", kSfContainer | kSfEffective, {kRules125_0, kRules125_1, kNone, kNone, kNone}, "2.16.840.1.187001.6.125"},
    {126, u"Device", kSfEffective, {kRules126_0, kRules126_1, kRules126_2, kRules126_3, kNone}, "2.16.840.1.187001.6.126"},
    {129, u"Locality", kSfContainer | kSfEffective, {kRules129_0, kRules129_1, kNone, kNone, kNone}, "2.16.840.1.187001.6.129"},
    {130, u"YCP Server", kSfEffective, {kRules130_0, kRules130_1, kRules130_2, kRules130_3, kRules130_4}, "2.16.840.1.187001.6.130"},
    {131, u"Organization", kSfContainer | kSfEffective, {kRules131_0, kRules131_1, kRules131_2, kRules131_3, kNone}, "2.16.840.1.187001.6.131", kCreatorManagesEntry},
    {134, u"Organizational Unit", kSfContainer | kSfEffective, {kRules134_0, kRules134_1, kRules134_2, kRules134_3, kNone}, "2.16.840.1.187001.6.134", kCreatorManagesEntry},
    {135, u"Partition", kSfNonRemovable, {kRules135_0, kNone, kNone, kRules135_3, kRules135_4}, "2.16.840.1.187001.6.135"},
    {143, u"Top", kSfNonRemovable, {kNone, kNone, kNone, kRules143_3, kRules143_4}, "2.16.840.1.187001.6.143"},
    {144, u"Unknown", kSfNonRemovable | kSfEffective, {kRules144_0, kNone, kNone, kNone, kNone}, "2.16.840.1.187001.6.144"},
    {145, u"Legacy Server", kSfEffective, {kRules145_0, kRules145_1, kRules145_2, kRules145_3, kRules145_4}, "2.16.840.1.187001.6.145"},
    {163, u"QELP Manager", kSfEffective, {kRules163_0, kRules163_1, kRules163_2, kRules163_3, kNone}, "2.16.840.1.187001.6.163"},
    {164, u"Audit:File Object", kSfEffective, {kRules164_0, kRules164_1, kRules164_2, kRules164_3, kNone}, "2.16.840.1.187001.6.164"},
    {186, u"Tree Root", kSfContainer | kSfEffective, {kRules186_0, kNone, kRules186_2, kRules186_3, kNone}, "2.16.840.1.187001.6.186"},
    {200, u"Domain", kSfContainer | kSfEffective, {kRules200_0, kRules200_1, kRules200_2, kRules200_3, kNone}, "2.16.840.1.187001.6.200"},
    {209, u"federationBoundary", 0x200030, {kNone, kNone, kNone, kRules209_3, kRules209_4}, "2.16.840.1.187001.1.141.6.1"},
    {211, u"axdContainerLoginProperties", 0x30, {kRules211_0, kNone, kNone, kNone, kRules211_4}, "2.16.840.1.187001.1.1.6.1.34"},
};

// The two tables in the interface's own structures. A record has the same index as its table row,
// which is how RecordOfRow gets from a row found by RowAt or RowAfter to its record. ruleSets owns
// the pointer arrays that the rules fields of the class records point into, so it must live as
// long as they do and stay unchanged.
struct Records {
  std::vector<ATTRDEF> attrs;   // table order
  std::vector<CLASSDEF> classes;
  std::vector<std::vector<const uint32_t*>> ruleSets;  // per class, five lists
};

// Copies at most units - 1 characters and always writes the terminator, so a longer name is cut
// short: with units 4, "Alias" becomes "Ali". units counts elements, not bytes, and must be at
// least 1, since the terminator is written even when nothing else fits.
void CopyName(const char16_t* from, uint16_t* to, size_t units) {
  size_t i = 0;
  for (; from[i] && i + 1 < units; ++i) to[i] = uint16_t(from[i]);
  to[i] = 0;
}

// The initializer of a function-local static runs once even when several threads make the first
// call together, so no lock is needed here, and nothing changes the records afterwards.
const Records& TheRecords() {
  // Built once and kept for the process: callers hold the pointers.
  static const Records* r = [] {
    // Never deleted, so pointers handed out stay valid through the end of the process, also while
    // other static objects are being destroyed.
    auto* out = new Records;
    for (const BuiltInAttribute& row : kAttributes) {
      ATTRDEF d{};
      d.nickname = uint32_t(row.nickname);
      CopyName(row.name, d.name, sizeof d.name / sizeof d.name[0]);
      // The row's own flags, without the bits LoadedAttributeFlags adds for the store. The static
      // record and the stored definition of one attribute can therefore differ: "ACL" has flags 0
      // here but is stored with at least kSfNonRemovable.
      d.flags = row.flags;
      d.syntax = row.syntax;
      BuiltInBounds(row, &d.lower, &d.upper);
      d.oid = row.oid;
      out->attrs.push_back(d);
    }
    out->ruleSets.reserve(std::size(kClasses));
    for (const BuiltInClass& row : kClasses) {
      CLASSDEF d{};
      d.nickname = uint32_t(row.nickname);
      CopyName(row.name, d.name, sizeof d.name / sizeof d.name[0]);
      d.flags = row.flags;
      out->ruleSets.emplace_back(std::begin(row.rules), std::end(row.rules));
      // Points into the list just added to ruleSets, which holds the row's five list pointers; the
      // lists themselves are the constant arrays above.
      d.rules = out->ruleSets.back().data();
      // A row without templates gets a list holding only the terminator, so whoever reads the
      // record can walk templates up to kEnd without testing for null first. It is static because
      // the record keeps the pointer after this loop has ended.
      static constexpr DSACL kNoTemplates[] = {{kEnd, 0, 0}};
      d.templates = row.templates ? row.templates : kNoTemplates;
      d.oid = row.oid;
      out->classes.push_back(d);
    }
    return out;
  }();
  return *r;
}

// Index of a record: its nickname, or 248 + its place among the rows
// without one.
template <typename Row>
int RowAt(std::span<const Row> rows, int index) {
  // Negative indexes are turned away before the comparisons, so none can match a row. The same -1
  // is the answer for an index no row has, such as 121 among the attributes, which is a class.
  if (index < 0) return -1;
  // Counts the rows without a nickname passed so far; the increment below happens at each of them,
  // matching or not. For index 250 among the attributes, "Partition Status" is compared as 248,
  // "Member" as 249 and "Group Membership" matches as 250. A new row of this sort belongs after
  // the others, since one put between them would shift the indexes that follow.
  int plain = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].nickname != treestore::kNoNickname) {
      if (rows[i].nickname == index) return int(i);
    } else if (index == kNicknameSlots + plain++) {
      return int(i);
    }
  }
  return -1;
}

// Index of the row with the smallest nickname above `previous`, or -1 when there is none. It scans
// the whole table, so the walk rises by nickname whatever the order of the rows: after 120 the
// attributes go on with 123, since 121 and 122 are classes. Rows without a nickname are skipped
// and cannot be reached this way.
template <typename Row>
int RowAfter(std::span<const Row> rows, int previous) {
  int best = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    int n = rows[i].nickname;
    if (n == treestore::kNoNickname || n <= previous) continue;
    if (best < 0 || n < rows[size_t(best)].nickname) best = int(i);
  }
  return best;
}

// The built-in sets: 0 is the only one.
bool KnownSet(int set) { return set == 0; }

// The entry ID of a nickname in the store, or a reserved ID as it is.
int MapNickname(treestore::Schema& schema, uint32_t nickname, uint32_t* id) {
  // Reserved IDs stand for themselves and have no definition to look up, so they resolve even in
  // an empty schema. The creator trustee in the default templates is meant to pass this way.
  if (nickname >= treestore::kReservedIdBase) {
    *id = nickname;
    return 0;
  }
  return schema.findByNickname(int32_t(nickname), id);
}

// Clears all 32 bytes first, so those the encoder does not write are zero and two identifiers can
// be compared as whole arrays. The second clearing removes what a refused text may have left
// behind.
void EncodeOid(const char* text, std::array<uint8_t, 32>* oid) {
  oid->fill(0);
  // A text the encoder refuses leaves the identifier empty, as the
  // repair's loaders do.
  if (DSEncodeASN1oid(text, oid->data()) != 0) oid->fill(0);
}

// A definition found by name without a nickname takes the row's.
int AdoptNickname(treestore::Store& store, uint32_t id, int32_t nickname) {
  treestore::Entries entries(store);
  treestore::EntryRecord e;
  if (int st = entries.get(id, &e)) return st;
  // In a definition's entry this field carries the nickname, with 0xFFFFFFFF for none. A
  // definition that already has a nickname keeps it and the call still succeeds: Present then
  // reports the row as there, and BuiltInDefinition later finds that the nickname is not the
  // row's, so the definition is not aligned.
  if (e.subordinateCount != 0xFFFFFFFFu) return 0;
  e.subordinateCount = uint32_t(nickname);
  return entries.update(e);
}

// 1 when the row is to be created, 0 when the set has it (adopting the
// nickname where needed), else a status.
int Present(treestore::Store& store, bool isClass, int32_t nickname, const char16_t* name) {
  // The nickname is tried before the name, and whoever holds it settles the matter, even under
  // another name or as the other kind. Installation tells the three answers apart by sign:
  // negative stops it, 0 skips the row, and 1 creates it.
  treestore::Schema schema(store);
  uint32_t id;
  if (nickname != treestore::kNoNickname) {
    int st = schema.findByNickname(nickname, &id);
    if (st == 0) return 0;
    // Only "no such entry" leads on to the search by name. Another failure must not be taken for a
    // missing definition, or the row would be created a second time.
    if (st != treestore::kNoSuchEntry) return st;
  }
  int st = schema.findByName(isClass, name, &id);
  if (st == treestore::kNoSuchEntry) return 1;
  if (st) return st;
  if (nickname != treestore::kNoNickname) return AdoptNickname(store, id, nickname);
  return 0;
}

// The set's built-in definition of a row: the definition of the row's kind
// that holds the row's nickname under the row's name. Rows without a
// nickname, and a nickname held under another name, are user definitions.
bool BuiltInDefinition(treestore::Schema& schema, bool isClass, const char16_t* name,
                       int32_t nickname, uint32_t* id) {
  if (nickname == treestore::kNoNickname) return false;
  bool kind = false;
  // A lookup that fails for whatever reason counts as "not built in", and the caller then leaves
  // the definition as it is. *id may have been written even when the answer is false, so use it
  // only after true.
  if (schema.findByNickname(nickname, id) != 0 || schema.kindOf(*id, &kind) != 0) return false;
  uint32_t named;
  // The name must lead to the same entry as the nickname. If the row's nickname sits on one
  // definition and its name on another, neither is the built-in one.
  return kind == isClass && schema.findByName(isClass, name, &named) == 0 && named == *id;
}

// A stored identifier that is empty or does not decode takes the row's.
void AlignOid(const char* text, std::array<uint8_t, 32>* oid) {
  // The decoded text is thrown away; only whether decoding succeeds matters. A stored identifier
  // that decodes is kept even when it differs from the row's.
  char decoded[260];
  bool empty = std::all_of(oid->begin(), oid->end(), [](uint8_t b) { return b == 0; });
  if (!empty && DSDecodeASN1oid(oid->data(), decoded, sizeof decoded) == 0) return;
  EncodeOid(text, oid);
}

// Maps one member (a nickname or a reserved ID); false when no definition
// holds the nickname yet.
int MapMember(treestore::Schema& schema, uint32_t member, uint32_t* id, bool* found) {
  int st = MapNickname(schema, member, id);
  *found = st == 0;
  // A missing definition is not an error here: the status is 0 and *found is false, which lets
  // LoadedClassDef count it and go on. *id means something only when *found is true.
  return st == treestore::kNoSuchEntry ? 0 : st;
}

// The interface's record of table row `row` (found by RowAt or RowAfter,
// negative when none) from one of the record lists.
template <typename Def>
int RecordOfRow(int set, int row, std::vector<Def> Records::*records, const Def** out) {
  // Bad arguments are reported before a missing row, so an unknown set gives DS_ERR_BAD_ARGUMENT
  // whatever the index. On both errors *out is left untouched.
  if (!out || !KnownSet(set)) return DS_ERR_BAD_ARGUMENT;
  if (row < 0) return DS_ERR_NO_SUCH_ENTRY;
  *out = &(TheRecords().*records)[size_t(row)];
  return 0;
}

}  // namespace

std::span<const BuiltInAttribute> BuiltInAttributes() { return kAttributes; }
std::span<const BuiltInClass> BuiltInClasses() { return kClasses; }

const BuiltInAttribute* BuiltInAttributeOf(int32_t nickname) {
  // The upper limit is needed because RowAt takes 248 and above as places among the rows without a
  // nickname: 248 would otherwise return "Partition Status", which has none. A nickname that
  // belongs to a class gives null.
  if (nickname < 0 || nickname >= kNicknameSlots) return nullptr;
  int i = RowAt(BuiltInAttributes(), nickname);
  return i < 0 ? nullptr : &kAttributes[i];
}

const BuiltInClass* BuiltInClassOf(int32_t nickname) {
  // Null for an attribute's nickname too: 143 finds "Top", while 64 finds nothing in this table.
  if (nickname < 0 || nickname >= kNicknameSlots) return nullptr;
  int i = RowAt(BuiltInClasses(), nickname);
  return i < 0 ? nullptr : &kClasses[i];
}

// The definition as it is to be stored, with the loaded flags, the bounds and the encoded
// identifier. It needs no schema, since an attribute row refers to no other definition; that is
// why attributes can be created in one pass and classes cannot.
treestore::AttributeDef LoadedAttributeDef(const BuiltInAttribute& row) {
  treestore::AttributeDef d;
  d.name = row.name;
  d.nickname = row.nickname;
  d.syntax = row.syntax;
  d.flags = LoadedAttributeFlags(row);
  BuiltInBounds(row, &d.lower, &d.upper);
  EncodeOid(row.oid, &d.oid);
  return d;
}

// Fills `d` from the row, mapping nicknames to the IDs of this store. Members that no definition
// holds yet are left out and counted in *unresolved, so the caller can create the class now and
// load it again later. With the attributes made but "Top" not, "Alias" gets "Aliased Object Name"
// in slot 3, an empty slot 0 and a count of 1. When a lookup fails, its status is returned, `d` is
// half filled and *unresolved is not set.
int LoadedClassDef(treestore::Schema& schema, const BuiltInClass& row, treestore::ClassDef* d,
                   int* unresolved) {
  d->name = row.name;
  d->nickname = row.nickname;
  d->flags = LoadedClassFlags(row);
  EncodeOid(row.oid, &d->oid);
  int missing = 0;
  for (int r = 0; r < CIA_RULE_COUNT; ++r) {
    // Cleared because the same `d` comes through here twice when its first load fell short;
    // otherwise the members found then would be listed double. Fields the function does not set
    // keep what createClass left in them.
    d->rules[size_t(r)].clear();
    for (const uint32_t* p = row.rules[r]; *p != kEnd; ++p) {
      uint32_t id;
      bool found;
      if (int st = MapMember(schema, *p, &id, &found)) return st;
      if (found)
        d->rules[size_t(r)].push_back(id);
      else
        ++missing;
    }
  }
  d->templates.clear();
  // A row without templates has a null pointer here, and the loop then does not run.
  for (const DSACL* t = row.templates; t && t->trustee != kEnd; ++t) {
    treestore::AclTemplate a;
    bool trusteeFound, attrFound;
    if (int st = MapMember(schema, t->trustee, &a.trustee, &trusteeFound)) return st;
    if (int st = MapMember(schema, t->attrID, &a.attr, &attrFound)) return st;
    a.privileges = t->privileges;
    // A template is of use only with both its trustee and its attribute, so it is dropped as a
    // whole and counted once even when both are missing.
    if (trusteeFound && attrFound)
      d->templates.push_back(a);
    else
      ++missing;
  }
  *unresolved = missing;
  return 0;
}

// The repair status nickname is answered before the table is searched. The result 0 means both "no
// such row" and "a row without a fixed ID": 238 gives kAttrRootReference, while 64 and an unused
// number both give 0.
uint32_t FixedAttributeOfNickname(int nickname) {
  if (nickname == kRepairStatusNickname) return kFixedRepairStatus;
  for (const BuiltInAttribute& row : kAttributes)
    if (row.nickname == nickname) return row.fixedId;
  return 0;
}

// Depends on the row's flags alone, not on its syntax. "CN" is sized and gets 0 to 64;
// "Description" is a string without kSfSized and gets 0 to 0xFFFFFFFF, which is the full range of
// the field.
void BuiltInBounds(const BuiltInAttribute& row, uint32_t* lower, uint32_t* upper) {
  bool sized = row.flags & kSfSized;
  *lower = 0;
  *upper = sized ? kSizedUpper : 0xFFFFFFFFu;
}

// Only adds bits to the row's flags. Creation and AlignAttribute both take the flags from here, so
// a new definition and an aligned one carry the same built-in bits. What follows from the syntax
// is added here and need not be repeated in the rows.
uint32_t LoadedAttributeFlags(const BuiltInAttribute& row) {
  uint32_t f = row.flags | kSfNonRemovable;
  if (SyntaxSingleValued(row.syntax)) f |= kSfSingleValued;
  if (SyntaxCanName(row.syntax)) f |= kSfString;
  return f;
}

// "Alias" has flags 0 in its row and is loaded as kSfNonRemovable with kSfClass.
uint32_t LoadedClassFlags(const BuiltInClass& row) {
  return row.flags | kSfNonRemovable | treestore::kSfClass;
}

// Takes a nickname or an index from 248 on: 64 gives "Object Class", 249 gives "Member", and 121
// gives DS_ERR_NO_SUCH_ENTRY because it is a class.
int StaticAttrDef(int set, int index, const ATTRDEF** out) {
  return RecordOfRow(set, RowAt(BuiltInAttributes(), index), &Records::attrs, out);
}

// Start a walk with -1 and pass the nickname of the last record each time; DS_ERR_NO_SUCH_ENTRY
// ends it. The rows without a nickname do not come up, so the walk yields 223 records; the other
// six are had from StaticAttrDef with 248 to 253.
int NextStaticAttrDef(int set, int previous, const ATTRDEF** out) {
  return RecordOfRow(set, RowAfter(BuiltInAttributes(), previous), &Records::attrs, out);
}

// Counts all rows, 229, with or without a nickname. It is no limit for the index of StaticAttrDef,
// whose values have gaps and run up to 253. The error comes back through the same integer as the
// count.
int StaticAttrDefCount(int set) {
  return KnownSet(set) ? int(std::size(kAttributes)) : DS_ERR_BAD_ARGUMENT;
}

int StaticClassDef(int set, int index, const CLASSDEF** out) {
  return RecordOfRow(set, RowAt(BuiltInClasses(), index), &Records::classes, out);
}

// Walks as NextStaticAttrDef does. Every class row has a nickname, so here the walk does reach
// them all, from 121 to 211.
int NextStaticClassDef(int set, int previous, const CLASSDEF** out) {
  return RecordOfRow(set, RowAfter(BuiltInClasses(), previous), &Records::classes, out);
}

// The number of rows, 18, not the highest index: the classes are found under their nicknames.
int StaticClassDefCount(int set) {
  return KnownSet(set) ? int(std::size(kClasses)) : DS_ERR_BAD_ARGUMENT;
}

namespace {

// A built-in attribute definition as the table has it: the row's syntax,
// the loaded flags added to the stored ones, the bounds of an unsized
// attribute (a sized one keeps its own) and an identifier where the stored
// one is empty or broken.
int AlignAttribute(treestore::Schema& schema, const BuiltInAttribute& row) {
  uint32_t id;
  // A row whose definition is missing, or is the user's, is passed over with success, so one such
  // row does not stop the installation.
  if (!BuiltInDefinition(schema, false, row.name, row.nickname, &id)) return 0;
  treestore::AttributeDef d;
  if (int st = schema.readAttribute(id, &d)) return st;
  // Starts from the stored definition, so whatever the table says nothing about stays as it was.
  treestore::AttributeDef want = d;
  want.syntax = row.syntax;
  want.flags = d.flags | LoadedAttributeFlags(row);
  // "Description" stored with an upper bound of 1024 goes back to 0xFFFFFFFF, while "CN" stored
  // with 128 keeps it, because its row is sized.
  if (!(row.flags & kSfSized)) BuiltInBounds(row, &want.lower, &want.upper);
  AlignOid(row.oid, &want.oid);
  // Nothing is written when all the aligned fields agree already, so installing again over an
  // aligned schema does not touch the attribute.
  if (want.syntax == d.syntax && want.flags == d.flags && want.lower == d.lower &&
      want.upper == d.upper && want.oid == d.oid)
    return 0;
  return schema.updateAttribute(want);
}

// Tells whether a stored member may stay in a rule list: the superclass and containment rules take
// classes, the others take attributes. The pseudo classes are settled before kindOf is asked,
// since they are reserved IDs. An ID whose kind cannot be read counts as invalid.
bool ValidRuleMember(treestore::Schema& schema, int rule, uint32_t id) {
  bool classRule = rule == treestore::kRuleSuper || rule == treestore::kRuleContainment;
  if (id == kPseudoClassA || id == kPseudoClassB) return classRule;
  bool isClass;
  return schema.kindOf(id, &isClass) == 0 && isClass == classRule;
}

// A built-in class definition as the table has it: the loaded flags added
// to the stored ones, each rule list the row's members first and then the
// stored members the row lacks that are definitions of the rule's kind, the
// row's templates (a stored template of the same trustee and attribute
// takes the row's privileges, others stay), and an identifier where the
// stored one is empty or broken.
int AlignClass(treestore::Schema& schema, const BuiltInClass& row) {
  uint32_t id;
  if (!BuiltInDefinition(schema, true, row.name, row.nickname, &id)) return 0;
  treestore::ClassDef d;
  if (int st = schema.readClass(id, &d)) return st;
  treestore::ClassDef table;
  // Not checked afterwards: a member that does not resolve is missing from `table` and is no
  // reason to fail here.
  int unresolved;
  if (int st = LoadedClassDef(schema, row, &table, &unresolved)) return st;
  treestore::ClassDef want = d;
  want.flags = d.flags | table.flags;
  AlignOid(row.oid, &want.oid);
  for (int r = 0; r < treestore::kRuleCount; ++r) {
    std::vector<uint32_t>& list = want.rules[size_t(r)];
    // Put in nicknames for the example: the table has 131, 134 and the store has 200, 131, so the
    // result is 131, 134, 200. The search also covers members just appended, so duplicates in the
    // stored list fall away, and members that fail ValidRuleMember are dropped.
    list = table.rules[size_t(r)];
    for (uint32_t member : d.rules[size_t(r)])
      if (std::find(list.begin(), list.end(), member) == list.end() &&
          ValidRuleMember(schema, r, member))
        list.push_back(member);
  }
  for (const treestore::AclTemplate& t : table.templates) {
    auto same = std::find_if(want.templates.begin(), want.templates.end(),
                             [&](const treestore::AclTemplate& s) {
                               // Trustee and attribute together identify a template; the
                               // privileges are what may differ between the stored one and the
                               // row's.
                               return s.trustee == t.trustee && s.attr == t.attr;
                             });
    if (same == want.templates.end())
      want.templates.push_back(t);
    else
      same->privileges = t.privileges;
  }
  // Lists are compared with their order, so a stored rule list with the right members in another
  // order counts as a change and is written once; after that it matches.
  if (want.flags == d.flags && want.oid == d.oid && want.rules == d.rules &&
      want.templates == d.templates)
    return 0;
  return schema.updateClass(want);
}

}  // namespace

// Returns the first failing status, or 0. The order of the passes matters: attributes come before
// classes because class rules and templates name them, and alignment comes last because it
// resolves the rows' nicknames again. `added` may be null.
int InstallBuiltInSchema(treestore::Store& store, int* added) {
  int made = 0;
  int st = treestore::Atomically(store, [&] {
    treestore::Schema schema(store);
    // The attributes made here from their rows hold what the table says:
    // only those the set had before are aligned below.
    std::vector<bool> madeAttribute(std::size(kAttributes), false);
    // A missing attribute must exist before the class pass begins. Otherwise each class that names
    // it would count it as unresolved.
    for (size_t i = 0; i < std::size(kAttributes); ++i) {
      const BuiltInAttribute& row = kAttributes[i];
      int need = Present(store, false, row.nickname, row.name);
      if (need < 0) return need;
      // This also covers a definition found by name that has just been given the row's nickname.
      // BuiltInDefinition now recognizes it, so the alignment below picks it up in the same run.
      if (need == 0) continue;
      treestore::AttributeDef d = LoadedAttributeDef(row);
      if (int rc = schema.createAttribute(&d)) return rc;
      madeAttribute[i] = true;
      ++made;
    }
    // Classes name each other in their rules: create the missing ones with
    // what resolves, then complete the rules of those left short.
    std::vector<std::pair<const BuiltInClass*, treestore::ClassDef>> partial;
    for (const BuiltInClass& row : kClasses) {
      int need = Present(store, true, row.nickname, row.name);
      if (need < 0) return need;
      if (need == 0) continue;
      treestore::ClassDef d;
      int unresolved;
      if (int rc = LoadedClassDef(schema, row, &d, &unresolved)) return rc;
      // Stores the class even when its rules are incomplete, because its nickname must be there
      // before other classes, or the class itself, can refer to it.
      if (int rc = schema.createClass(&d)) return rc;
      ++made;
      // The definition is kept as createClass left it, so that the later update is made on the
      // same one. In an empty set the first nine classes, 121 to 135, all end up here: they name
      // "Top" (143), which is made after them. The classes that follow find what they name.
      if (unresolved) partial.emplace_back(&row, d);
    }
    for (auto& [row, d] : partial) {
      int unresolved;
      if (int rc = LoadedClassDef(schema, *row, &d, &unresolved)) return rc;
      // By now every class row has a definition, so a member still missing means that a row names
      // a nickname nothing holds. Adding a number to a rule list without a row for it ends here.
      if (unresolved) return int(treestore::kInconsistent);
      if (int rc = schema.updateClass(d)) return rc;
    }
    // Definitions the set had before (a seeded base schema) take what the
    // table says of them.
    for (size_t i = 0; i < std::size(kAttributes); ++i)
      if (!madeAttribute[i])
        if (int rc = AlignAttribute(schema, kAttributes[i])) return rc;
    // Unlike the attributes, the classes made above go through this as well. Where the stored
    // definition already says what the table does, AlignClass writes nothing.
    for (const BuiltInClass& row : kClasses)
      if (int rc = AlignClass(schema, row)) return rc;
    return 0;
  });
  // Set on success only, so after a failure the caller's variable keeps its old value. It counts
  // created definitions, not those that were aligned or given a nickname.
  if (st == 0 && added) *added = made;
  return st;
}

}  // namespace treeagent

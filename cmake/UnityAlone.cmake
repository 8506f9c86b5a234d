# Unity builds compile a target's sources several to a unit. The files listed
# here are compiled on their own, each for the reason given beside it.
# Included last by the top-level CMakeLists.txt, once every folder is known.
set(TULVANE_UNITY_ALONE
  # Weak default bridges: beside a real bridge in one unit they would be
  # redefinitions, not defaults that the real one replaces at link time.
  platform/kel/src/gen/default_bridges.cpp
  # Variants that a tool may replace with its own: as separate archive members
  # they are left out when the tool defines the same names; in a unit with
  # other needed code they would be linked in beside the tool's.
  agentaccess/src/busy.cpp
  agentaccess/src/falloc.cpp
  # Each calls its own call table T (a different one in each file).
  agentaccess/src/entry.cpp
  agentaccess/src/iterator.cpp
  agentaccess/src/partition.cpp
  agentaccess/src/resultset.cpp
  agentaccess/src/schema.cpp
  agentaccess/src/stream.cpp
  agentaccess/src/value.cpp
  # A using-declaration and a neighbour's own file-local constant of the same
  # name would meet in one unit: kNoSuchAttribute and kNoSuchClass (beside
  # slots_test.cpp), kOrg (beside search_test.cpp), kB and kC (beside
  # calls_test.cpp).
  platform/tree/agent/test/definition_records_test.cpp
  platform/tree/dirclient/test/sample_network_test.cpp
  platform/tree/dirclient/test/sync_round_test.cpp
  # Includes both the engine's and the import's public headers, whose
  # attribute-flag enumerator kAttrOID has a different value in each.
  tools/schema/src/output.cpp
  # Gives a class defined here fields of file-local types; GCC warns of that
  # (-Wsubobject-linkage) in any file that is not the one being compiled.
  manager/test/conn/support/manager_doubles.cpp
  # Each has a file-local helper, constant or alias of the same name as a
  # neighbour's (different in each), so each is compiled on its own until
  # the clash is folded away.
  language/src/interface_langs.cpp
  language/src/sessions.cpp
  manager/src/conn/treelink.cpp
  manager/src/core/module_state.cpp
  manager/src/datastore/datamgr.cpp
  manager/src/registry/registry_methods.cpp
  messages/src/format.cpp
  messages/src/lookup.cpp
  messages/testing/xml_dump.cpp
  platform/tree/agent/context_slots.cpp
  platform/tree/agent/iterator_table.cpp
  platform/tree/agent/maintenance_slots.cpp
  platform/tree/agent/packet_slots.cpp
  platform/tree/agent/partition_table.cpp
  platform/tree/agent/store_table.cpp
  platform/tree/agent/value_codec.cpp
  platform/tree/agent/value_table.cpp
  platform/tree/bkr/stream.cpp
  platform/tree/core/module_paths.cpp
  platform/tree/core/params.cpp
  platform/tree/dirclient/src/registry.cpp
  platform/tree/dirclient/src/server_search.cpp
  platform/tree/dirclient/src/server_treeops.cpp
  platform/tree/dirclient/src/server_verbs.cpp
  platform/tree/dirclient/src/sync_round.cpp
  platform/tree/dirclient/src/tkc_connect.cpp
  platform/tree/dirclient/test/damage_test.cpp
  platform/tree/dirclient/test/sample_treeops_test.cpp
  platform/tree/dirclient/test/sync_verbs_test.cpp
  platform/tree/dirclient/test/treeops_test.cpp
  platform/tree/store/src/changeset.cpp
  platform/tree/store/src/fault_kinds.cpp
  platform/tree/store/src/sync.cpp
  platform/tree/test/referral_test.cpp
  platform/tree/test/unitext_test.cpp
  platform/tree/test/wire_test.cpp
  tools/registration/src/registration.cpp
  tools/repair/src/treecheck.cpp
  tools/repair/test/attrcheck_test.cpp
  tools/repair/test/classcheck_test.cpp
  tools/repair/test/realid_test.cpp)

# A source's properties belong to the folder of the target that compiles it:
# set them in every folder.
function(tulvane_all_folders dir out)
  set(all ${dir})
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    tulvane_all_folders(${sub} found)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

tulvane_all_folders(${CMAKE_SOURCE_DIR} folders)
list(TRANSFORM TULVANE_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)
set_source_files_properties(${TULVANE_UNITY_ALONE} DIRECTORY ${folders}
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The seconds that the longest test programs (and shards) took in a whole run
# of the dev preset's tests (clang, sanitized; on a busy machine, so only their
# order counts). CTest starts the costliest first: the run then ends when the
# longest one does, not when the last one started ends. A run's own times
# replace these, but CI's fresh clone has none. Tests not named here keep the
# costs tulvane_test gives them.
set(TULVANE_TEST_COSTS
  repair_e2e_test/2=760 repair_e2e_test/0=690 backup_e2e_test=620 localrepair_e2e_test=530
  vaultrun_e2e_test=510 schema_e2e_test/1=430 schema_e2e_test/0=350 backupkill_e2e_test=345
  repair_e2e_test/1=330 dirclient_test/3=320 merge_e2e_test/1=320 destroy_e2e_test=315
  merge_e2e_test/3=295 merge_e2e_test/4=275 network_e2e_test=275 graft_e2e_test/4=260
  merge_e2e_test/5=230 guard_e2e_test=225 treestore_test/0=215 merge_e2e_test/0=200
  treestore_test/1=185 treestore_test/2=160 soap_e2e_test=150 merge_e2e_test/2=140
  backupsets_e2e_test=135 treeagent_test/0=125 graft_e2e_test/0=120 graft_e2e_test/1=120
  graft_e2e_test/2=120 graft_e2e_test/3=120 treeagent_test/1=105 arbolithd_test/0=100)

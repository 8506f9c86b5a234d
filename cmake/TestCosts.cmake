# The seconds that the longest test programs (and shards) took in whole runs
# of the dev preset's tests (clang, sanitized; the longer of a run on 8 cores
# and one on 2, both on a busy machine, so only their order counts). CTest
# starts the costliest first: the run then ends when the longest one does, not
# when the last one started ends. A run's own times replace these, but CI's
# fresh clone has none. Tests not named here keep the costs tulvane_test gives
# them.
set(TULVANE_TEST_COSTS
  repair_e2e_test/2=760 repair_e2e_test/0=690 backup_e2e_test=680 localrepair_e2e_test=530
  vaultrun_e2e_test=570 schema_e2e_test/1=435 guard_e2e_test=460 destroy_e2e_test=370
  schema_e2e_test/0=350 backupkill_e2e_test=345 repair_e2e_test/1=330 merge_e2e_test/1=325
  dirclient_test/3=320 graft_e2e_test/0=305 merge_e2e_test/3=295 merge_e2e_test/4=275
  network_e2e_test=275 merge_e2e_test/0=265 graft_e2e_test/4=260 merge_e2e_test/5=230
  treestore_test/0=215 soap_e2e_test=190 treestore_test/1=185 merge_e2e_test/2=180
  treestore_test/2=160 graft_e2e_test/3=155 graft_e2e_test/2=150 backupsets_e2e_test=135
  treeagent_test/0=125 graft_e2e_test/1=120 treeagent_test/1=105 arbolithd_test/0=100
  merge_e2e_test/6=580 mendkit_objcheck_test/0=240 mendkit_objcheck_test/1=240
  mendkit_objcheck_test/2=240
  dirclient_test/5=295 graft_e2e_test/5=260 dirclient_test/2=225 mendkit_freshnet_test=195
  dirclient_test/4=190 mendkit_partition_test=180 doc_examples_test/sample-merge=90
  doc_examples_test/sample=75 graftkit_test=265)

// The directory utility library: its start and stop, the directory
// allocator and ID lists.
//
// DMAlloc/DMFree is the allocator whose memory the directory's own calls
// hand out (ID lists among them); memory from it is freed with DMFree only.
// An ID list is a heap array of 32-bit entry IDs ended by DS_ID_LIST_END,
// with room for a multiple of 32 entries (terminator included); a null list
// is an empty one. ID list calls do no locking: a list belongs to its
// caller. Everything else here is thread-safe.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DS_ID_LIST_END 0xFFFFFFFFu

/* Start and stop of the utility library and of its system part, counted
   per call. Exit without a matching init returns DS_ERR_INVALID. */
int DSUtilInit(const void* module);
int DSUtilExit(void);
int SYInit(const void* module);
int SYExit(void);

/* size 0 gives a valid, unique block. Null when memory runs out. */
void* DMAlloc(size_t size);
void DMFree(void* block);           /* null is ignored */
size_t DMLiveBlocks(void);          /* blocks from DMAlloc not yet freed */

/* Appends id (duplicates are kept), growing the list; *list may move.
   Returns 0, DS_ERR_BAD_ARGUMENT (null list pointer, or id equal to the
   terminator) or DS_ERR_NO_MEMORY (the list is unchanged). */
int AddIDToList(uint32_t id, uint32_t** list);

/* Number of IDs before the terminator; 0 for a null list. */
int IDListLength(const uint32_t* list);

/* 1 when id is in the list, else 0. */
int IsInIDList(uint32_t id, const uint32_t* list);

/* Removes the first occurrence of id, keeping the order of the rest.
   Returns 0 or DS_ERR_NO_SUCH_ENTRY. */
int RemoveIDFromList(uint32_t id, uint32_t* list);

/* Position of id among the first count words of an array, counted from 1;
   0 when it is not there. */
uint32_t FindID(uint32_t id, const uint32_t* list, uint32_t count);

#ifdef __cplusplus
}
#endif

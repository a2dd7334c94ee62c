/*
 * The write-intent bitmap file, shared by the daemon that creates it and the
 * module that reads it and writes its blocks in place: page 0 starts with
 * this superblock, the bit pages follow from page bp_off.
 */
#ifndef ZELMIR_HM_BITMAP_FILE_H
#define ZELMIR_HM_BITMAP_FILE_H

#include "hm_volume.h"	/* fixed-width types, HM_STATIC_ASSERT, HM_OFFSETOF */

#define BITMAP_MAGIC		0x6D746962	/* "bitm" */
/*
 * Where the daemon makes a protection's file: HM_BITMAP_NAME of this
 * directory and the primary's GUID text.  The daemon writes it afresh at
 * every protect (a file left by an earlier protection of the disk
 * included), so that write is what tells one protection of a pair from the
 * next to the agent, which never writes it.
 */
#define HM_BITMAP_DIR		"/boot/vyrbitmap"
#define HM_BITMAP_NAME		"%s/hm_%s.bitmap"
/*
 * The one chunk size of the system: the daemon writes it, and the module
 * takes a file of no other, whose bits would stand for other regions.
 */
#define BITMAP_CHUNKSIZE	524288u		/* 512 KiB */

struct bitmap_super_s {
	uint32_t magic;
	uint32_t version;
	uint8_t uuid[16];
	uint32_t bp_off;	/* page number of the first bit page */
	uint32_t pad0;
	uint64_t sync_size;
	uint32_t state;		/* low nibble: init state; 0x100: mirror lock */
	uint32_t chunksize;	/* bytes */
	uint32_t daemon_sleep;
	uint8_t pad[204];
} __attribute__((packed));
typedef struct bitmap_super_s bitmap_super_t;

HM_STATIC_ASSERT(sizeof(bitmap_super_t) == 256, "bitmap superblock is 256 bytes");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, magic) == 0, "magic");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, version) == 4, "version");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, uuid) == 8, "uuid");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, bp_off) == 24, "bp_off");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, pad0) == 28, "pad0");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, sync_size) == 32, "sync_size");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, state) == 40, "state");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, chunksize) == 44, "chunksize");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, daemon_sleep) == 48, "daemon_sleep");
HM_STATIC_ASSERT(HM_OFFSETOF(bitmap_super_t, pad) == 52, "pad");

/*
 * The superblock's uuid names the protection the file belongs to: the
 * guid_t of its primary's GUID text (the protection's key), as the daemon
 * writes it when it makes the file.  A file that names another protection
 * holds bits for other regions of another disk and is refused.  Zeros name
 * no one: files made before the identity was written, or a key that is not
 * a GUID text, which are taken as they are.
 *
 * Parses the 36-character text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex
 * digits of either case) into @id; anything else leaves @id zero and gives
 * -1.  The module and the daemon both use it, so they agree to the byte.
 */
static inline int hm_hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static inline int hm_bitmap_identity(const char *key, guid_t *id)
{
	/* Where each of the 16 bytes starts in the text. */
	static const unsigned char at[16] = { 0, 2, 4, 6, 9, 11, 14, 16,
					      19, 21, 24, 26, 28, 30, 32, 34 };
	uint8_t b[16];
	int i;

	id->data1 = 0;
	id->data2 = 0;
	id->data3 = 0;
	for (i = 0; i < 8; i++)
		id->data4[i] = 0;
	for (i = 0; i < 36; i++) {
		int dash = i == 8 || i == 13 || i == 18 || i == 23;

		if (!key[i] || (dash ? key[i] != '-' : hm_hex_digit(key[i]) < 0))
			return -1;
	}
	if (key[36])
		return -1;
	for (i = 0; i < 16; i++)
		b[i] = (uint8_t)(hm_hex_digit(key[at[i]]) << 4 | hm_hex_digit(key[at[i] + 1]));
	/* The text is data1, data2 and data3 as numbers, then data4 byte by byte. */
	id->data1 = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
	id->data2 = (uint16_t)(b[4] << 8 | b[5]);
	id->data3 = (uint16_t)(b[6] << 8 | b[7]);
	for (i = 0; i < 8; i++)
		id->data4[i] = b[8 + i];
	return 0;
}

/* Whether the 16 bytes are all zero: an identity that names no one. */
static inline int hm_bitmap_identity_none(const uint8_t *uuid)
{
	int i;

	for (i = 0; i < 16; i++)
		if (uuid[i])
			return 0;
	return 1;
}

#endif  /* ZELMIR_HM_BITMAP_FILE_H */

/* A qemu-user TCG plug-in: how many guest instructions ran in each
 * translation block, written as "address count" lines at exit, so that
 * instruction counts can be attributed to functions afterwards. Debian ships
 * qemu with plug-in support but without its header, so the few declarations
 * of the plug-in interface (version 1, QEMU 7.x) are repeated here.
 * Build: gcc -shared -fPIC -O2 tbcount.c -o tbcount.so
 * Run:   qemu-aarch64 -plugin ./tbcount.so,out=FILE ...
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct {
  const char* target_name;
  struct { int min; int cur; } version;
  bool system_emulation;
  union { struct { int smp_vcpus; int max_vcpus; } system; };
} qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*tb_trans_cb)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*udata_cb)(qemu_plugin_id_t id, void* userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* One counter per translation; a block translated twice (after a flush)
 * gets two entries with the same address, which the reader adds up. The
 * generated code adds to a counter through its address, so counters never
 * move: chunks of fixed size, chained, never reallocated. Counting is not
 * atomic: run the guest single-threaded for exact figures. */
enum { kChunk = 1 << 16 };
typedef struct { uint64_t vaddr; uint64_t insns; } Entry;
typedef struct Chunk { struct Chunk* next; size_t used; Entry e[kChunk]; } Chunk;
static Chunk* chunks;
static char out_path[4096] = "tbcount.txt";

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  if (!chunks || chunks->used == kChunk) {
    Chunk* c = calloc(1, sizeof(Chunk));
    if (!c) abort();
    c->next = chunks;
    chunks = c;
  }
  Entry* e = &chunks->e[chunks->used++];
  e->vaddr = qemu_plugin_tb_vaddr(tb);
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &e->insns, qemu_plugin_tb_n_insns(tb));
}

static void on_exit_(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  FILE* f = fopen(out_path, "w");
  if (!f) return;
  for (const Chunk* c = chunks; c; c = c->next)
    for (size_t i = 0; i < c->used; ++i)
      if (c->e[i].insns)
        fprintf(f, "%llx %llu\n", (unsigned long long)c->e[i].vaddr, (unsigned long long)c->e[i].insns);
  fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i)
    if (strncmp(argv[i], "out=", 4) == 0) snprintf(out_path, sizeof out_path, "%s", argv[i] + 4);
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_exit_, NULL);
  return 0;
}

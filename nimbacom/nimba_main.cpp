// NIMBA.COM: the stand-in driver as a resident DOS program. Its first run loads the model and
// stays resident on a driver vector; later runs find the resident copy and control it like
// `nimba` on Linux: unload, reset, fail, advance, status. A later run reads the resident copy's
// state into its own (same program, same offsets), changes it and writes it back.
#include "bank.h"
#include "card.h"
#include "dos.h"
#include "driver.h"
#include "nimba.h"
#include "nimba_host.h"
#include "platform.h"
#include "ports.h"
#include "sb16.h"
#include "status.h"
#include "text.h"
#include "words.h"

namespace {

// The vectors a load looks through for a free one, and those it may be given.
const uint16_t FIRST_FREE_VECTOR = 0x80;
const uint16_t LAST_FREE_VECTOR = 0xBF;
const uint16_t LOWEST_VECTOR = 0x60;
// The PSP word that holds the segment of the program's environment, and the one that holds the
// number of entries of its handle table.
const uint16_t PSP_ENVIRONMENT = 0x2C;
const uint16_t PSP_HANDLE_COUNT = 0x32;
// The timer interrupt (IRQ 0), and the EMS driver's.
const uint8_t TIMER_VECTOR = 0x08;
const uint8_t EMS_VECTOR = 0x67;
// The longest environment entry read, name and value.
const uint16_t ENVIRONMENT_ENTRY_MAX = 128;

// Lines of at most 79 characters: a full 80-column line would wrap on its own on a DOS screen.
const char USAGE[] =
    "Usage: NIMBA [load] [--vector N] [--without fm|aux|midi]...\n"
    "             [--no-buffer fm|midi]... [--no-card] [--low] [--midi mpu|fm]\n"
    "             [--bank FILE]\n"
    "       NIMBA unload | reset | status | advance MS\n"
    "       NIMBA fail FUNCTION DETAIL [COUNT]\n"
    "       NIMBA help [functions]\n"
    "Loads the stand-in NIMBA driver resident: on the first free vector from 0x80\n"
    "to 0xBF, or on vector N from 0x60 to 0xFF, without the named sub-drivers or\n"
    "music buffers. It drives the Sound Blaster that BLASTER names, the MPU-401\n"
    "and the OPL that answer, and refuses to load when none does, unless\n"
    "--no-card. MIDI music plays on the MPU-401 when one answers, else through the\n"
    "FM synthesizer on the OPL; --midi chooses, --bank takes the synthesizer's\n"
    "instruments from an #OPL_II# bank file. It moves into upper memory where a\n"
    "block is free, unless --low. Then unload removes it, reset loads it afresh,\n"
    "status shows it, advance moves its clock on by MS milliseconds, and fail\n"
    "makes the next COUNT calls (default 1) of FUNCTION (a number such as 0x0401\n"
    "or a name such as AUX_SET_VOLUME, listed by NIMBA help functions) answer with\n"
    "the carry flag set and AX = DETAIL. Numbers are decimal or hex with 0x.\n"
    "Exit status: 0 done, 1 refused, 2 bad words.\n";

int bad_words(const char* message, const char* word) {
  plat_printf("NIMBA: %s '%s'\n%s", message, word, USAGE);
  return NIMBA_EXIT_BAD_WORDS;
}

// The value of environment variable `name` (upper case, with its '=') of this program, copied
// into `value`, or null when it is not set. The environment is a list of "NAME=value" texts,
// each ending with a zero byte, the list with an empty one.
const char* find_environment(const char* name, char* value, uint16_t size) {
  uint16_t environment;
  plat_read_far({dos_code_segment(), PSP_ENVIRONMENT}, &environment, sizeof environment);
  if (environment == 0) {
    return nullptr;
  }
  uint16_t name_length = text_length(name);
  uint16_t at = 0;
  // An environment block is at most 32 KiB.
  while (at < 0x8000) {
    uint16_t length = 0;
    char c;
    do {
      plat_read_far({environment, static_cast<uint16_t>(at + length)}, &c, 1);
      if (length < size) {
        value[length] = c;
      }
      length++;
    } while (c != '\0' && length < 0x8000);
    if (length == 1) {
      return nullptr;
    }
    value[size - 1] = '\0';
    if (length <= size && text_equal_folded(value, name, name_length)) {
      return value + name_length;
    }
    at = static_cast<uint16_t>(at + length);
  }
  return nullptr;
}

// Starts the resident host's clock at the BIOS tick count of now.
void start_clock(void) {
  nimba_host.last_ticks = dos_bios_ticks();
  nimba_host.elapsed_ticks = 0;
  nimba_host.clock_offset_ms = 0;
}

bool same_address(FarAddress a, FarAddress b) {
  return a.segment == b.segment && a.offset == b.offset;
}

FarAddress interrupt_stub_address(uint16_t segment) {
  return {segment, dos_offset(reinterpret_cast<const void*>(&nimba_interrupt_stub))};
}

FarAddress timer_stub_address(uint16_t segment) {
  return {segment, dos_offset(reinterpret_cast<const void*>(&nimba_timer_stub))};
}

// The hook of int 67h as its vector names it: in the segment of the paragraph it begins, which
// holds the EMS driver's name at 0Ah.
FarAddress ems_hook_address(uint16_t segment) {
  uint16_t block = static_cast<uint16_t>(
      dos_offset(reinterpret_cast<const void*>(&nimba_ems_hook)) - EMS_HOOK_OFFSET);
  return {static_cast<uint16_t>(segment + (block >> 4)), EMS_HOOK_OFFSET};
}

// Without an XMS driver to keep music in, an EMS driver serves, once its vector leads through
// the hook that counts its callers: the handler it had comes after the hook.
bool prepare_ems_hook(void) {
  uint16_t frame;
  if (!dos_find_ems(&frame)) {
    return false;
  }
  FarAddress handler = plat_read_vector(EMS_VECTOR);
  nimba_ems_next[0] = handler.offset;
  nimba_ems_next[1] = handler.segment;
  nimba_host.ems_frame = frame;
  nimba_host.ems_hooked = 1;
  return true;
}

// Where MIDI music plays: where --midi says, else on the MPU-401 when one answers, else through
// the FM synthesizer on the OPL; the synthesizer plays for the OPL found (an OPL3 without a
// card). False, with a message, when the hardware chosen does not answer.
bool choose_midi_device(const LoadWords& load, NimbaOptions* options) {
  const Card& card = nimba_card;
  options->opl3 = !card.present || card.opl == OPL_3 ? 1 : 0;
  if (!load.midi_given) {
    bool on_opl = card.present && !card.has_mpu && card.opl != OPL_NONE;
    options->midi_device = on_opl ? MIDI_DEVICE_FM : MIDI_DEVICE_MPU;
    return true;
  }
  bool mpu = options->midi_device == MIDI_DEVICE_MPU;
  if (card.present && (mpu ? !card.has_mpu : card.opl == OPL_NONE)) {
    card_print(&card);
    plat_printf("NIMBA: no %s answers for --midi %s; not installed\n", mpu ? "MPU-401" : "OPL",
                words_midi_devices[options->midi_device]);
    return false;
  }
  return true;
}

// The bank of --bank as the install part reads it; only its instruments stay, in a block of
// their own.
Bank install_bank;

// Reads and checks the bank file `name` and keeps its instruments in a DOS memory block of this
// program's, which stays when it stays resident (nimba_host.bank_segment). False, with a
// message, when the bank is refused or no block is free.
bool keep_bank(const char* name) {
  uint16_t index = 0;
  BankFault fault = bank_load(name, &install_bank, nullptr, &index);
  if (fault != BANK_OK) {
    char text[NIMBA_NAME_MAX + 96];
    bank_describe(text, sizeof text, name, fault, index);
    plat_printf("NIMBA: %s; not installed\n", text);
    return false;
  }
  const uint16_t size = sizeof install_bank.instruments;
  uint16_t segment;
  if (!dos_allocate(static_cast<uint16_t>((size + 15) / 16), &segment)) {
    plat_printf("NIMBA: no memory for the bank '%s'; not installed\n", name);
    return false;
  }
  dos_write_far({segment, 0}, install_bank.instruments, size);
  nimba_host.bank_segment = segment;
  return true;
}

// Whether `segment`, another than this program's, holds a copy of this program: the signature,
// and this program's interrupt stub where this program has its own.
bool is_copy_at(uint16_t segment) {
  char signature[5];
  plat_read_far({segment, SIGNATURE_OFFSET}, signature, sizeof signature);
  const uint8_t* stub = reinterpret_cast<const uint8_t*>(&nimba_interrupt_stub);
  uint8_t there[16];
  plat_read_far(interrupt_stub_address(segment), there, sizeof there);
  bool same_stub = true;
  for (uint16_t i = 0; i < sizeof there; i++) {
    same_stub = same_stub && there[i] == stub[i];
  }
  return segment != dos_code_segment() && same_stub &&
         text_equal_folded(signature, NIMBA_SIGNATURE, sizeof signature);
}

// The program segment of a resident copy of this program found in DOS's memory blocks, or 0:
// a block owned by the program that begins in it (its PSP) and holds a copy. The chain ends at
// its last block, or at a block that is neither 'M' nor 'Z' (a damaged chain).
uint16_t walk_memory_blocks(void) {
  uint16_t block = dos_first_memory_block();
  for (uint16_t count = 0; count < 0x1000; count++) {
    struct {
      char type;
      uint16_t owner;
      uint16_t size;
    } __attribute__((packed)) header;
    plat_read_far({block, 0}, &header, sizeof header);
    if (header.type != 'M' && header.type != 'Z') {
      return 0;
    }
    uint16_t program = static_cast<uint16_t>(block + 1);
    if (header.owner == program && is_copy_at(program)) {
      return program;
    }
    if (header.type == 'Z') {
      return 0;
    }
    block = static_cast<uint16_t>(block + header.size + 1);
  }
  return 0;
}

// The same with the upper memory blocks linked into the chain for the walk, where a copy that
// moved into upper memory lives.
uint16_t find_resident_block(void) {
  uint16_t link = dos_umb_link();
  dos_set_umb_link(1);
  uint16_t program = walk_memory_blocks();
  dos_set_umb_link(link);
  return program;
}

// The vector on which a copy of this program is resident, or -1: its handler is this program's
// interrupt stub in a segment that holds a copy. A copy whose vector another program hooked
// later, passing its calls on, is found in DOS's memory blocks instead, with the vector it took.
int find_resident(uint16_t* segment) {
  for (uint16_t vector = LOWEST_VECTOR; vector <= 0xFF; vector++) {
    FarAddress handler = plat_read_vector(static_cast<uint8_t>(vector));
    if (same_address(handler, interrupt_stub_address(handler.segment)) &&
        is_copy_at(handler.segment)) {
      *segment = handler.segment;
      return vector;
    }
  }
  uint16_t program = find_resident_block();
  if (program == 0) {
    return -1;
  }
  uint16_t vector;
  plat_read_far({program, dos_offset(&nimba_state.vector)}, &vector, sizeof vector);
  *segment = program;
  return vector;
}

// Prepares the hook of the XMS driver at `entry` by its convention: the chain of far jumps that
// earlier hooks left leads to a short jump over three NOPs, whose five bytes the hook's far jump
// replaces; the hook calls on where that short jump led. False when the entry does not follow
// the convention: NIMBA then keeps no music in extended memory.
bool prepare_xms_hook(const uint16_t* entry) {
  FarAddress at = {entry[1], entry[0]};
  for (int hops = 0; hops < 16; hops++) {
    uint8_t bytes[5];
    plat_read_far(at, bytes, sizeof bytes);
    if (bytes[0] == 0xEA) {
      at = {static_cast<uint16_t>(bytes[3] | bytes[4] << 8),
            static_cast<uint16_t>(bytes[1] | bytes[2] << 8)};
      continue;
    }
    if (bytes[0] != 0xEB || bytes[2] != 0x90 || bytes[3] != 0x90 || bytes[4] != 0x90) {
      return false;
    }
    nimba_host.xms_jump[0] = at.offset;
    nimba_host.xms_jump[1] = at.segment;
    for (uint16_t i = 0; i < sizeof bytes; i++) {
      nimba_host.xms_bytes[i] = bytes[i];
    }
    uint16_t next = static_cast<uint16_t>(at.offset + 2 + static_cast<int8_t>(bytes[1]));
    nimba_host.xms_driver[0] = nimba_xms_next[0] = next;
    nimba_host.xms_driver[1] = nimba_xms_next[1] = at.segment;
    nimba_host.xms_hooked = 1;
    return true;
  }
  return false;
}

// The far jump to the hook in the resident copy at `segment`.
void xms_jump_bytes(uint16_t segment, uint8_t* bytes) {
  uint16_t offset = dos_offset(reinterpret_cast<const void*>(&nimba_xms_hook));
  bytes[0] = 0xEA;
  bytes[1] = reg_low(offset);
  bytes[2] = reg_high(offset);
  bytes[3] = reg_low(segment);
  bytes[4] = reg_high(segment);
}

void write_xms_jump(const uint8_t* bytes) {
  uint16_t held = port_hold_interrupts();
  dos_write_far({nimba_host.xms_jump[1], nimba_host.xms_jump[0]}, bytes, 5);
  port_release_interrupts(held);
}

// Copies the resident part (from offset 0: its PSP too, which the copy's calls name as their
// owner) into a block of upper memory, which then belongs to itself and carries the name NIMBA.
// The copy's segment, or this program's own when no upper block holds it.
uint16_t move_high(uint16_t paragraphs) {
  uint16_t segment;
  uint32_t free_bytes = 0;
  if (!nimba_allocate(NIMBA_STRATEGY_UPPER, 1, paragraphs, &segment, &free_bytes)) {
    return dos_code_segment();
  }
  if (segment < UPPER_SEGMENT) {
    dos_free_block(segment);
    return dos_code_segment();
  }
  nimba_host.place = PLACE_UPPER;
  uint16_t size = dos_offset(__resident_end);
  for (uint16_t at = 0; at < size;) {
    uint8_t piece[128];
    uint16_t part = static_cast<uint16_t>(size - at) < sizeof piece
                        ? static_cast<uint16_t>(size - at)
                        : sizeof piece;
    plat_read_far({dos_code_segment(), at}, piece, part);
    dos_write_far({segment, at}, piece, part);
    at = static_cast<uint16_t>(at + part);
  }
  // The block's header: its owner (a block owned by itself is resident for DOS), its name.
  const uint8_t name[8] = {'N', 'I', 'M', 'B', 'A', 0, 0, 0};
  dos_write_far({static_cast<uint16_t>(segment - 1), 1}, &segment, sizeof segment);
  dos_write_far({static_cast<uint16_t>(segment - 1), 8}, name, sizeof name);
  // The bank's block belongs to the copy too, so that it stays when this program ends.
  if (nimba_host.bank_segment != 0) {
    dos_write_far({static_cast<uint16_t>(nimba_host.bank_segment - 1), 1}, &segment,
                  sizeof segment);
  }
  return segment;
}

[[noreturn]] void dos_stay_resident(uint16_t paragraphs) {
  asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x3100)), "d"(paragraphs) : "memory");
  __builtin_unreachable();
}

// Closes every handle of the program's handle table: standard input, output and error and what
// else it inherited from the shell. A copy that stayed resident with them would keep a redirected
// file open, and the next program that appends to that file would write over its start.
void close_inherited_handles(void) {
  uint16_t count;
  plat_read_far({dos_code_segment(), PSP_HANDLE_COUNT}, &count, sizeof count);
  for (uint16_t handle = 0; handle < count; handle++) {
    plat_file_close(handle);
  }
}

int cmd_load(int count, char** words) {
  LoadWords load;
  LoadWordsError error = words_parse_load(count, words, LOWEST_VECTOR, &load);
  if (error != LOAD_WORDS_OK) {
    const char* const messages[] = {"",
                                    "a value is missing after",
                                    "bad vector (0x60 to 0xFF):",
                                    "bad sub-driver (fm, aux or midi):",
                                    "bad music side (fm or midi):",
                                    "unknown word after load:",
                                    "bad MIDI device (mpu or fm):"};
    return bad_words(messages[error], load.fault);
  }
  NimbaOptions options = load.options;
  int vector = load.vector_given ? options.vector : -1;

  uint16_t segment;
  int resident = find_resident(&segment);
  if (resident >= 0) {
    plat_printf("NIMBA: already installed on vector 0x%02X\n", resident);
    return NIMBA_EXIT_FAILED;
  }
  for (uint16_t candidate = FIRST_FREE_VECTOR; vector < 0 && candidate <= LAST_FREE_VECTOR;
       candidate++) {
    FarAddress handler = plat_read_vector(static_cast<uint8_t>(candidate));
    if (handler.segment == 0 && handler.offset == 0) {
      vector = candidate;
    }
  }
  if (vector < 0) {
    plat_printf("NIMBA: no free vector from 0x%02X to 0x%02X\n", FIRST_FREE_VECTOR,
                LAST_FREE_VECTOR);
    return NIMBA_EXIT_FAILED;
  }

  options.vector = static_cast<uint16_t>(vector);
  if (load.no_card) {
    nimba_card.reason = CARD_NOT_WANTED;
  } else {
    char entry[ENVIRONMENT_ENTRY_MAX];
    card_find(&nimba_card, find_environment("BLASTER=", entry, sizeof entry));
  }
  if (!load.no_card && !nimba_card.present) {
    card_print(&nimba_card);
    plat_printf("NIMBA: no sound hardware answers; not installed (--no-card loads it alone)\n");
    return NIMBA_EXIT_FAILED;
  }
  if (!choose_midi_device(load, &options)) {
    return NIMBA_EXIT_FAILED;
  }
  // The sub-drivers follow the hardware: the mixer with a mixer, MIDI music with an MPU-401 or
  // on the OPL, FM music with an OPL.
  if (nimba_card.present) {
    if (nimba_card.mixer_kind == MIXER_NONE) {
      options.installed &= static_cast<uint16_t>(~MASK_AUX);
    }
    if (options.midi_device == MIDI_DEVICE_MPU && !nimba_card.has_mpu) {
      options.installed &= static_cast<uint16_t>(~MASK_MIDI);
    }
    if (nimba_card.opl == OPL_NONE) {
      options.installed &= static_cast<uint16_t>(~MASK_FM);
    }
  }
  nimba_host.bank_segment = 0;
  if (load.bank != nullptr && !keep_bank(load.bank)) {
    return NIMBA_EXIT_FAILED;
  }
  start_clock();
  nimba_load(&nimba_state, &options);
  nimba_host.old_vector = plat_read_vector(static_cast<uint8_t>(vector));
  uint16_t xms_entry[2];
  bool xms = dos_find_xms(xms_entry) && prepare_xms_hook(xms_entry);
  bool ems = !xms && prepare_ems_hook();
  if (nimba_card.present) {
    // The card gets the load levels, and the timer its handler, which counts at the BIOS rate
    // until music or an action wants it faster.
    card_update(&nimba_card, &nimba_state);
    nimba_timer_divisor = PIT_BIOS_DIVISOR;
    nimba_timer_next = PIT_BIOS_DIVISOR;
    nimba_timer_wait = 0;
    nimba_timer_rate = PIT_BIOS_DIVISOR;
    nimba_timer_clocks = 0;
    FarAddress bios = plat_read_vector(TIMER_VECTOR);
    nimba_timer_old[0] = bios.offset;
    nimba_timer_old[1] = bios.segment;
  }
  // Everything the resident part needs is in place: it may move now, and then the vectors lead
  // to where it lives.
  uint16_t kept = dos_offset(__resident_end);
  uint16_t paragraphs = static_cast<uint16_t>((kept + 15) / 16);
  nimba_host.place = PLACE_LOW;
  nimba_host.paragraphs = paragraphs;
  uint16_t home = load.low ? dos_code_segment() : move_high(paragraphs);
  dos_set_vector(static_cast<uint8_t>(vector), interrupt_stub_address(home));
  if (nimba_card.present) {
    dos_set_vector(TIMER_VECTOR, timer_stub_address(home));
  }
  if (xms) {
    uint8_t jump[5];
    xms_jump_bytes(home, jump);
    write_xms_jump(jump);
  }
  if (ems) {
    dos_set_vector(EMS_VECTOR, ems_hook_address(home));
  }
  plat_printf("NIMBA installed on vector 0x%02X%s\n", vector,
              home != dos_code_segment() ? " in upper memory" : "");
  card_print(&nimba_card);
  if (home != dos_code_segment()) {
    // The copy lives on its own: this program ends as any other, and DOS takes back its memory.
    return NIMBA_EXIT_OK;
  }

  // The environment is not needed once resident.
  uint16_t environment;
  plat_read_far({dos_code_segment(), PSP_ENVIRONMENT}, &environment, sizeof environment);
  if (environment != 0) {
    dos_free_block(environment);
    uint16_t none = 0;
    dos_write_far({dos_code_segment(), PSP_ENVIRONMENT}, &none, sizeof none);
  }
  close_inherited_handles();
  dos_stay_resident(paragraphs);
}

// The resident copy's state, read into this program's own state variables.
struct Resident {
  int vector;
  uint16_t segment;
};

// Sets the resident copy's busy word: while it is set, the copy's timer leaves its state alone.
void hold_resident(const Resident& resident, uint16_t busy) {
  dos_write_far({resident.segment, dos_offset(&nimba_stub_busy)}, &busy, sizeof busy);
}

// Finds and holds the resident copy and reads its state; write_resident or release_resident
// let it go again.
bool read_resident(Resident* resident) {
  resident->vector = find_resident(&resident->segment);
  if (resident->vector < 0) {
    plat_printf("NIMBA: not installed\n");
    return false;
  }
  hold_resident(*resident, 1);
  plat_read_far({resident->segment, dos_offset(&nimba_state)}, &nimba_state, sizeof nimba_state);
  plat_read_far({resident->segment, dos_offset(&nimba_host)}, &nimba_host, sizeof nimba_host);
  plat_read_far({resident->segment, dos_offset(&nimba_card)}, &nimba_card, sizeof nimba_card);
  return true;
}

void release_resident(const Resident& resident) {
  hold_resident(resident, 0);
}

void write_resident(const Resident& resident) {
  dos_write_far({resident.segment, dos_offset(&nimba_state)}, &nimba_state, sizeof nimba_state);
  dos_write_far({resident.segment, dos_offset(&nimba_host)}, &nimba_host, sizeof nimba_host);
  dos_write_far({resident.segment, dos_offset(&nimba_card)}, &nimba_card, sizeof nimba_card);
  release_resident(resident);
}

// For a command that takes no more words: the resident copy read, NIMBA_EXIT_OK; else the exit
// status, `refusal` shown before a word that follows.
int take_resident(const char* refusal, int count, char** words, Resident* resident) {
  if (count > 0) {
    return bad_words(refusal, words[0]);
  }
  return read_resident(resident) ? NIMBA_EXIT_OK : NIMBA_EXIT_FAILED;
}

int cmd_unload(int count, char** words) {
  Resident resident;
  int status = take_resident("unknown word after unload:", count, words, &resident);
  if (status != NIMBA_EXIT_OK) {
    return status;
  }
  // The vector the load took over must still lead to the driver, else a program that came
  // later chains to it and would be left calling freed memory.
  uint8_t vector = static_cast<uint8_t>(nimba_state.vector);
  FarAddress handler = plat_read_vector(vector);
  if (!same_address(handler, interrupt_stub_address(resident.segment))) {
    plat_printf("NIMBA: vector 0x%02X was hooked over by another program; not removed\n", vector);
    release_resident(resident);
    return NIMBA_EXIT_FAILED;
  }
  if (nimba_card.present &&
      !same_address(plat_read_vector(TIMER_VECTOR), timer_stub_address(resident.segment))) {
    plat_printf("NIMBA: the timer vector 0x%02X was hooked over by another program; not removed\n",
                TIMER_VECTOR);
    release_resident(resident);
    return NIMBA_EXIT_FAILED;
  }
  uint8_t jump[5];
  uint8_t now[5];
  xms_jump_bytes(resident.segment, jump);
  if (nimba_host.xms_hooked) {
    plat_read_far({nimba_host.xms_jump[1], nimba_host.xms_jump[0]}, now, sizeof now);
  }
  bool hooked_over = false;
  for (uint16_t i = 0; nimba_host.xms_hooked && i < sizeof now; i++) {
    hooked_over = hooked_over || now[i] != jump[i];
  }
  if (hooked_over) {
    plat_printf("NIMBA: the XMS driver was hooked over; not removed\n");
    release_resident(resident);
    return NIMBA_EXIT_FAILED;
  }
  if (nimba_host.ems_hooked &&
      !same_address(plat_read_vector(EMS_VECTOR), ems_hook_address(resident.segment))) {
    plat_printf("NIMBA: the EMS driver's vector 0x%02X was hooked over; not removed\n", EMS_VECTOR);
    release_resident(resident);
    return NIMBA_EXIT_FAILED;
  }
  if (nimba_card.present) {
    // The BIOS rate and handler back together, then no note left sounding.
    uint16_t timer_old[2];
    plat_read_far({resident.segment, dos_offset(nimba_timer_old)}, timer_old, sizeof timer_old);
    uint16_t held = port_hold_interrupts();
    pit_set_divisor(PIT_BIOS_DIVISOR);
    FarAddress bios = {timer_old[1], timer_old[0]};
    dos_write_far({0, TIMER_VECTOR * 4}, &bios.offset, sizeof bios.offset);
    dos_write_far({0, TIMER_VECTOR * 4 + 2}, &bios.segment, sizeof bios.segment);
    port_release_interrupts(held);
    // Stopping the music keys its FM voices off and ends its MIDI notes on the card.
    music_stop(&nimba_state, &nimba_state.fm);
    music_stop(&nimba_state, &nimba_state.midi);
  }
  dos_set_vector(vector, nimba_host.old_vector);
  for (uint16_t kind = 0; kind < KEEP_KINDS; kind++) {
    nimba_keep_release(kind);
  }
  if (nimba_host.xms_hooked) {
    write_xms_jump(nimba_host.xms_bytes);
  }
  if (nimba_host.ems_hooked) {
    uint16_t next[2];
    plat_read_far({resident.segment, dos_offset(nimba_ems_next)}, next, sizeof next);
    dos_set_vector(EMS_VECTOR, {next[1], next[0]});
  }
  if (nimba_host.bank_segment != 0) {
    dos_free_block(nimba_host.bank_segment);
  }
  // No signature is left behind in memory that DOS hands out again.
  char blank[5] = {0, 0, 0, 0, 0};
  dos_write_far({resident.segment, SIGNATURE_OFFSET}, blank, sizeof blank);
  dos_free_block(resident.segment);
  plat_printf("NIMBA removed from vector 0x%02X\n", vector);
  return NIMBA_EXIT_OK;
}

// Where each part of the driver lives and what it takes: the resident part, and the music
// that the resident host keeps.
void print_places(void) {
  const char* const places[] = {"none", "conventional memory", "upper memory", "XMS", "EMS"};
  plat_printf("resident part: %s, %lu bytes\n", places[nimba_host.place],
              static_cast<unsigned long>(nimba_host.paragraphs) << 4);
  const char* const kinds[] = {"fm", "midi", "load"};
  for (uint16_t kind = 0; kind < KEEP_KINDS - 1; kind++) {
    // MIDI music is its stream, or the file where the player merges it as it plays.
    const NimbaKept& stream = nimba_host.kept[kind];
    const NimbaKept& kept =
        kind == KEEP_MIDI && stream.place == PLACE_NONE ? nimba_host.kept[KEEP_FILE] : stream;
    plat_printf("%s data: %s", kinds[kind], kept.place <= PLACE_EMS ? places[kept.place] : "?");
    if (kept.place != PLACE_NONE) {
      plat_printf(", %lu bytes", static_cast<unsigned long>(kept.size));
    }
    plat_printf("\n");
  }
}

int cmd_reset(int count, char** words) {
  Resident resident;
  int status = take_resident("unknown word after reset:", count, words, &resident);
  if (status != NIMBA_EXIT_OK) {
    return status;
  }
  nimba_reset(&nimba_state);
  // The card follows at once: load levels, no note sounding.
  card_update(&nimba_card, &nimba_state);
  write_resident(resident);
  return NIMBA_EXIT_OK;
}

int cmd_advance(int count, char** words) {
  uint32_t ms;
  if (count != 1 || !words_number(words[0], 0x7FFFFFFF, &ms)) {
    return bad_words("advance takes MS (0 to 2147483647), not", count > 0 ? words[0] : "");
  }
  Resident resident;
  if (!read_resident(&resident)) {
    return NIMBA_EXIT_FAILED;
  }
  nimba_host.clock_offset_ms += ms;
  write_resident(resident);
  return NIMBA_EXIT_OK;
}

int cmd_fail(int count, char** words) {
  FailWords fail;
  FailWordsError error = words_parse_fail(count, words, &fail);
  if (error != FAIL_WORDS_OK) {
    const char* const messages[] = {"", "fail takes FUNCTION DETAIL [COUNT], not",
                                    "unknown function",
                                    "bad detail (0 to 65535):", "bad count (0 to 65535):"};
    return bad_words(messages[error], fail.fault);
  }
  Resident resident;
  if (!read_resident(&resident)) {
    return NIMBA_EXIT_FAILED;
  }
  if (!words_schedule_failure(&nimba_state, fail.failure)) {
    plat_printf("NIMBA: ");
    plat_printf(STATUS_NO_ROOM, FAILURE_SLOTS);
    release_resident(resident);
    return NIMBA_EXIT_FAILED;
  }
  write_resident(resident);
  return NIMBA_EXIT_OK;
}

int cmd_status(int count, char** words) {
  Resident resident;
  int status = take_resident("unknown word after status:", count, words, &resident);
  if (status != NIMBA_EXIT_OK) {
    return status;
  }
  nimba_sync(&nimba_state);
  write_resident(resident);
  plat_printf("segment: %04X\n", resident.segment);
  print_places();
  card_print(&nimba_card);
  status_print(&nimba_state, static_cast<long>(nimba_host.clock_offset_ms));
  return NIMBA_EXIT_OK;
}

int cmd_help(int count, char** words) {
  if (count == 1 && text_equal_folded(words[0], "functions", sizeof "functions")) {
    status_print_functions();
    return NIMBA_EXIT_OK;
  }
  if (count > 0) {
    return bad_words("unknown word after help:", words[0]);
  }
  plat_printf("%s", USAGE);
  return NIMBA_EXIT_OK;
}

// The commands: a name table ending with its empty entry beside the handlers. The help words
// come before the options of a load, which also begin with "-".
const char* const command_names[] = {"load", "unload", "reset", "fail", "advance", "status",
                                     "help", "--help", "-h",    "/?",   ""};
int (*const command_handlers[])(int, char**) = {cmd_load,    cmd_unload, cmd_reset, cmd_fail,
                                                cmd_advance, cmd_status, cmd_help,  cmd_help,
                                                cmd_help,    cmd_help};
static_assert(sizeof command_names / sizeof command_names[0] ==
                  sizeof command_handlers / sizeof command_handlers[0] + 1,
              "one handler per command name");

}  // namespace

int program_main(int count, char** words) {
  int command = count > 0 ? text_lookup(command_names, words[0]) : -1;
  if (command >= 0) {
    return command_handlers[command](count - 1, words + 1);
  }
  // Without a command word the words are the options of a load.
  if (count == 0 || words[0][0] == '-') {
    return cmd_load(count, words);
  }
  return bad_words("unknown command", words[0]);
}

// The resident part of NIMBA.COM around the model: the model's host hooks (a clock from the
// BIOS tick count and the timer's input clocks, far addresses in this segment, the music
// players' output, the memory of the MIDI file), the call from the entry stubs, and the timer's
// work while a card is driven.
#include "card.h"
#include "driver.h"
#include "host_dos.h"
#include "nimba.h"
#include "nimba_host.h"
#include "ports.h"

NimbaState nimba_state;
NimbaHost nimba_host;
Card nimba_card;
NimbaWindow nimba_windows[2];

namespace {

// The BIOS clock: 1193180 / 65536 ticks a second, counted from midnight, 0x1800B0 a day.
const uint32_t TICKS_PER_DAY = 0x1800B0;
const uint32_t MS_PER_TICK_SCALED = 65536000;  // milliseconds per tick times TIMER_CLOCK

// The timer interrupts before the one by which the card's next work is due, measured from the
// clock's last reading, at this interrupt.
uint16_t idle_ticks(void) {
  uint32_t due = card_due_ms(&nimba_state);
  if (due == 0) {
    return 0;
  }
  // The input clocks until then: (due * TIMER_CLOCK - rest) / 1000, rounded down.
  uint32_t clocks =
      mul_div(due - 1, TIMER_CLOCK, TIMER_CLOCK - nimba_host.clock_rest, 1000, nullptr);
  uint32_t divisor = nimba_timer_rate;
  uint32_t ticks = clocks / divisor + (clocks % divisor != 0 ? 1 : 0);
  if (ticks == 0) {
    return 0;
  }
  return ticks > 0x10000 ? 0xFFFF : static_cast<uint16_t>(ticks - 1);
}

// The card follows the model after every call and every timer tick; the timer ticks on at the
// rate the model wants, and after a tick brings the model up to the clock only at the tick when
// something is due. After a call the next interrupt does (the clock may have moved on
// meanwhile). The ticks on the way need no interrupt each: the PIT runs periods of several
// ticks up to the due one, each at most as long as one tick of MIDI music (5 ms), so that what a
// call makes due sooner waits no longer than MIDI music's ticks do.
void follow_model(bool at_tick) {
  if (!nimba_card.present) {
    return;
  }
  card_update(&nimba_card, &nimba_state);
  uint32_t rate = card_timer_divisor(&nimba_state);
  uint16_t held = port_hold_interrupts();
  nimba_set_timer(rate);
  uint32_t ahead = at_tick ? idle_ticks() * rate : 0;
  // The clocks from the end of the period that runs (a tick, or after a call one period of up
  // to `cap`) to the due interrupt.
  uint32_t over = nimba_timer_divisor - rate;
  uint32_t wait = ahead > over ? ahead - over : 0;
  uint32_t cap = MIDI_DIVISOR / rate * rate;
  cap = cap < rate ? rate : cap;
  uint32_t next = wait == 0 ? rate : wait < cap ? wait : cap;
  nimba_timer_wait = wait;
  nimba_timer_cap = cap;
  if (next != nimba_timer_next) {
    pit_next_count(next);
    nimba_timer_next = next;
  }
  port_release_interrupts(held);
}

}  // namespace

uint32_t nimba_now_ms(void) {
  // The tick count and the input clocks counted since it last moved, read together.
  uint16_t held = port_hold_interrupts();
  uint32_t ticks = dos_bios_ticks();
  uint32_t clocks = nimba_timer_clocks;
  port_release_interrupts(held);
  // The count goes back to 0 at midnight.
  uint32_t delta = ticks >= nimba_host.last_ticks ? ticks - nimba_host.last_ticks
                                                  : ticks + TICKS_PER_DAY - nimba_host.last_ticks;
  nimba_host.last_ticks = ticks;
  nimba_host.elapsed_ticks += delta;
  // Milliseconds = (ticks * 65536 + clocks) * 1000 / TIMER_CLOCK.
  uint32_t elapsed_ms = mul_div(nimba_host.elapsed_ticks, MS_PER_TICK_SCALED, clocks * 1000,
                                TIMER_CLOCK, &nimba_host.clock_rest);
  return elapsed_ms + nimba_host.clock_offset_ms;
}

FarAddress nimba_far_address(const void* object) {
  return {dos_code_segment(), dos_offset(object)};
}

FarAddress nimba_entry_address(void) {
  return {dos_code_segment(), dos_offset(reinterpret_cast<const void*>(&nimba_entry_stub))};
}

// The music players' output goes to the card as it comes due (without a card, nowhere).
void nimba_midi_out(const uint8_t* bytes, uint16_t count, uint16_t first, uint32_t) {
  card_midi(&nimba_card, &nimba_state, bytes, count, first);
}

void nimba_opl_out(uint16_t reg, uint8_t value, uint32_t) {
  card_opl(&nimba_card, reg, value);
}

// Markers are the model's own: FM_STATUS reports them.
void nimba_marker_out(uint16_t, uint32_t) {}

// The music lives where it costs the programs that run next the least: in extended memory when
// there is an XMS driver whose callers NIMBA can count, else in expanded memory when there is an
// EMS driver (whose callers the hook of int 67h counts), else in an upper memory block, else in
// conventional memory taken from its top (last fit), so that the memory below stays one free
// block. A MIDI file that a load merges into its stream is kept only while the load runs, and
// low (first fit): it is let go before the caller's program ends. Where the stream would be
// larger than the file and the music would lie in upper or conventional memory, which the timer
// reads at any time, the file itself moves there instead and the player merges it as it plays. A
// DOS block must belong to this resident program, not to the program that made the load call, or
// DOS frees it when that one ends: the allocation runs with this program's PSP in force.
//
// The interrupt handler never calls the XMS driver while the interrupted program is inside it:
// the players read extended memory only through the resident windows, which a driver call fills
// at any time and the timer only while no call of the XMS driver runs (nimba_xms_busy). When the
// timer cannot fill a window, the player waits where it stands and plays on at a later tick.
// The same holds for the EMS driver (nimba_ems_busy); around its own mapping of a page NIMBA
// saves and restores the page map by the driver's own calls, so that a program that uses
// expanded memory finds the pages it mapped as it left them.

namespace {

// Set while the timer's work runs: extended memory is then reached only when no caller is in
// the XMS driver.
bool in_timer = false;

const uint16_t XMS_QUERY = 0x08;
const uint16_t XMS_ALLOCATE = 0x09;
const uint16_t XMS_FREE = 0x0A;
const uint16_t XMS_MOVE = 0x0B;

// Conventional memory only: last fit, or first fit for a block that lives only while the caller
// runs.
const uint16_t STRATEGY_LAST_FIT = 0x02;
const uint16_t STRATEGY_FIRST_FIT = 0x00;

// A window reads ahead this much of a MIDI file that a load reads out of order.
const uint16_t FILE_READ_AHEAD = 64;

bool xms(uint16_t function, uint16_t dx, uint16_t si, XmsRegs* regs) {
  regs->ax = static_cast<uint16_t>(function << 8);
  regs->bx = 0;
  regs->dx = dx;
  regs->si = si;
  xms_call(nimba_host.xms_driver, regs);
  return regs->ax == 1;
}

bool xms_move(uint16_t dest_handle, uint32_t dest_offset, uint16_t source_handle,
              uint32_t source_offset, uint16_t count) {
  XmsMove move = {static_cast<uint32_t>((count + 1) & ~1), source_handle, source_offset,
                  dest_handle, dest_offset};
  XmsRegs regs;
  return xms(XMS_MOVE, 0, dos_offset(&move), &regs);
}

const uint16_t EMS_FREE_PAGES = 0x42;
const uint16_t EMS_ALLOCATE = 0x43;
const uint16_t EMS_MAP = 0x44;
const uint16_t EMS_FREE = 0x45;
const uint16_t EMS_SAVE_MAP = 0x47;
const uint16_t EMS_RESTORE_MAP = 0x48;
const uint32_t EMS_PAGE_BYTES = 0x4000;

// A call of the EMS driver: true when it answers status 0.
bool ems(uint16_t function, uint16_t bx, uint16_t dx, EmsRegs* regs) {
  regs->ax = static_cast<uint16_t>(function << 8);
  regs->bx = bx;
  regs->dx = dx;
  ems_call(regs);
  return (regs->ax >> 8) == 0;
}

// Copies `count` bytes of the kept music from `offset` on into `into`, or from `from` into it
// when `from` is given, a 16 KiB page at a time through physical page 0 of the page frame,
// inside a save and a restore of the page map.
bool ems_copy(const NimbaKept* kept, uint32_t offset, uint8_t* into, const uint8_t* from,
              uint16_t count) {
  EmsRegs regs;
  if (!ems(EMS_SAVE_MAP, 0, kept->handle, &regs)) {
    return false;
  }
  uint16_t page = static_cast<uint16_t>(offset / EMS_PAGE_BYTES);
  uint16_t within = static_cast<uint16_t>(offset % EMS_PAGE_BYTES);
  bool done = true;
  while (done && count != 0) {
    uint16_t part = static_cast<uint16_t>(EMS_PAGE_BYTES - within);
    part = part < count ? part : count;
    done = ems(EMS_MAP, page, kept->handle, &regs);
    if (done && from != nullptr) {
      dos_write_far({nimba_host.ems_frame, within}, from, part);
      from += part;
    } else if (done) {
      plat_read_far({nimba_host.ems_frame, within}, into, part);
      into += part;
    }
    page++;
    within = 0;
    count = static_cast<uint16_t>(count - part);
  }
  return ems(EMS_RESTORE_MAP, 0, kept->handle, &regs) && done;
}

uint32_t near_pointer(const void* object) {
  return (static_cast<uint32_t>(dos_code_segment()) << 16) | dos_offset(object);
}

}  // namespace

bool nimba_allocate(uint16_t strategy, uint16_t link, uint16_t paragraphs, uint16_t* segment,
                    uint32_t* free_bytes) {
  uint16_t old_strategy = dos_strategy();
  uint16_t old_link = dos_umb_link();
  uint16_t caller = dos_current_psp();
  dos_set_umb_link(link);
  dos_set_strategy(strategy);
  dos_set_psp(dos_code_segment());
  bool allocated = dos_allocate(paragraphs, segment);
  if (!allocated) {
    uint32_t largest = static_cast<uint32_t>(dos_largest_block()) << 4;
    *free_bytes = largest > *free_bytes ? largest : *free_bytes;
  }
  dos_set_psp(caller);
  dos_set_strategy(old_strategy);
  dos_set_umb_link(old_link);
  return allocated;
}

namespace {

NimbaWindow* window_of(uint16_t kind) {
  return &nimba_windows[kind == KEEP_FM ? 0 : 1];
}

void forget_window(uint16_t kind) {
  NimbaWindow* window = window_of(kind);
  if (window->kind == kind) {
    window->count = 0;
  }
}

// Fills the window with the bytes of `kind` from `offset` on (`count` at most).
void fill_window(uint16_t kind, uint32_t offset, uint16_t count) {
  NimbaWindow* window = window_of(kind);
  const NimbaKept* kept = &nimba_host.kept[kind];
  uint32_t left = kept->size - offset;
  count = left < count ? static_cast<uint16_t>(left) : count;
  window->kind = kind;
  window->at = offset;
  window->count = 0;
  bool filled = kept->place == PLACE_EMS
                    ? ems_copy(kept, offset, window->bytes, nullptr, count)
                    : xms_move(0, near_pointer(window->bytes), kept->handle, offset, count);
  if (filled) {
    window->count = count;
  }
}

bool in_window(uint16_t kind, uint32_t offset, uint32_t count) {
  const NimbaWindow* window = window_of(kind);
  return window->kind == kind && window->count != 0 && offset >= window->at &&
         offset - window->at <= window->count && count <= window->count - (offset - window->at);
}

// Music in extended or expanded memory is read through a window, and only where that driver
// may be called now: the timer calls neither while a program is inside it.
bool windowed(const NimbaKept* kept) {
  return kept->place == PLACE_XMS || kept->place == PLACE_EMS;
}

bool driver_busy(const NimbaKept* kept) {
  return (kept->place == PLACE_EMS ? nimba_ems_busy : nimba_xms_busy) != 0;
}

// The far address of byte `offset` of a DOS block.
FarAddress block_address(const NimbaKept* kept, uint32_t offset) {
  return {static_cast<uint16_t>(kept->handle + (offset >> 4)), static_cast<uint16_t>(offset & 15)};
}

// Keeps `size` bytes in a DOS block: where music lives (`lasting`: upper memory, else
// conventional memory from its top), or low for a file that lives only while the load runs.
uint16_t keep_block(bool lasting, uint32_t size, NimbaKept* kept, uint32_t* free_bytes) {
  uint32_t paragraphs = (size + 15) >> 4;
  paragraphs = paragraphs == 0 ? 1 : paragraphs;
  if (paragraphs > 0xFFFF) {
    return DETAIL_NO_MEMORY;
  }
  uint16_t segment;
  if (lasting && nimba_allocate(NIMBA_STRATEGY_UPPER, 1, static_cast<uint16_t>(paragraphs),
                                &segment, free_bytes)) {
    if (segment >= UPPER_SEGMENT) {
      kept->place = PLACE_UPPER;
    } else {
      dos_free_block(segment);
    }
  }
  if (kept->place == PLACE_NONE &&
      nimba_allocate(lasting ? STRATEGY_LAST_FIT : STRATEGY_FIRST_FIT, 0,
                     static_cast<uint16_t>(paragraphs), &segment, free_bytes)) {
    kept->place = PLACE_LOW;
  }
  if (kept->place == PLACE_NONE) {
    return DETAIL_NO_MEMORY;
  }
  kept->handle = segment;
  kept->size = size;
  return 0;
}

}  // namespace

bool nimba_keep_grows(void) {
  // Every block is allocated at its size.
  return false;
}

const uint8_t* nimba_keep_view(uint16_t, uint32_t) {
  // Music lies in blocks of its own, outside the driver's segment.
  return nullptr;
}

uint16_t nimba_keep_begin(uint16_t kind, uint32_t size, uint32_t* free_bytes) {
  nimba_keep_release(kind);
  *free_bytes = 0;
  NimbaKept* kept = &nimba_host.kept[kind];
  if (nimba_host.xms_hooked) {
    // Room for the even length of every move, up to one byte past the end.
    uint32_t kilobytes = (size + 2 + 1023) >> 10;
    XmsRegs regs;
    if (kilobytes <= 0xFFFF && xms(XMS_ALLOCATE, static_cast<uint16_t>(kilobytes), 0, &regs)) {
      kept->place = PLACE_XMS;
      kept->handle = regs.dx;
      kept->size = size;
      return 0;
    }
    xms(XMS_QUERY, 0, 0, &regs);
    *free_bytes = static_cast<uint32_t>(regs.ax) << 10;
  } else if (nimba_host.ems_hooked) {
    uint32_t pages = (size + EMS_PAGE_BYTES - 1) / EMS_PAGE_BYTES;
    pages = pages == 0 ? 1 : pages;
    EmsRegs regs;
    if (pages <= 0xFFFF && ems(EMS_ALLOCATE, static_cast<uint16_t>(pages), 0, &regs)) {
      kept->place = PLACE_EMS;
      kept->handle = regs.dx;
      kept->size = size;
      return 0;
    }
    if (ems(EMS_FREE_PAGES, 0, 0, &regs)) {
      *free_bytes = static_cast<uint32_t>(regs.bx) * EMS_PAGE_BYTES;
    }
  }
  return keep_block(kind != KEEP_FILE, size, kept, free_bytes);
}

bool nimba_keep_file_on(void) {
  // A file in conventional memory is read by the timer as it is, but it lies low, where the
  // load put it for the time it runs: it moves to where music lives (upper memory, else the top
  // of conventional memory), through the MIDI side's window, which music there does not use.
  NimbaKept* file = &nimba_host.kept[KEEP_FILE];
  if (file->place != PLACE_LOW) {
    return false;
  }
  NimbaKept moved = {PLACE_NONE, 0, 0};
  uint32_t free_bytes = 0;
  if (keep_block(true, file->size, &moved, &free_bytes) != 0) {
    return false;
  }
  uint8_t* chunk = window_of(KEEP_FILE)->bytes;
  forget_window(KEEP_FILE);
  for (uint32_t at = 0; at < file->size; at += WINDOW_BYTES) {
    uint32_t left = file->size - at;
    uint16_t count = left < WINDOW_BYTES ? static_cast<uint16_t>(left) : WINDOW_BYTES;
    plat_read_far(block_address(file, at), chunk, count);
    dos_write_far(block_address(&moved, at), chunk, count);
  }
  dos_free_block(file->handle);
  *file = moved;
  return true;
}

void nimba_keep_put(uint16_t kind, uint32_t offset, const uint8_t* bytes, uint16_t count) {
  const NimbaKept* kept = &nimba_host.kept[kind];
  if (kept->place == PLACE_NONE || offset > kept->size || count > kept->size - offset) {
    return;
  }
  forget_window(kind);
  if (kept->place == PLACE_XMS) {
    xms_move(kept->handle, offset, 0, near_pointer(bytes), count);
  } else if (kept->place == PLACE_EMS) {
    ems_copy(kept, offset, nullptr, bytes, count);
  } else {
    dos_write_far(block_address(kept, offset), bytes, count);
  }
}

uint16_t nimba_keep_finish(uint16_t kind) {
  return nimba_host.kept[kind].place != PLACE_NONE ? 0 : DETAIL_NO_MEMORY;
}

uint16_t nimba_keep_ready(uint16_t kind, uint32_t offset, uint16_t count) {
  const NimbaKept* kept = &nimba_host.kept[kind];
  if (kept->place == PLACE_NONE) {
    return KEEP_GONE;
  }
  if (!windowed(kept) || offset >= kept->size) {
    return KEEP_READY;
  }
  uint32_t left = kept->size - offset;
  if (in_window(kind, offset, left < count ? left : count)) {
    return KEEP_READY;
  }
  if (in_timer && driver_busy(kept)) {
    return KEEP_LATER;
  }
  fill_window(kind, offset, WINDOW_BYTES);
  return KEEP_READY;
}

bool nimba_keep_get(uint16_t kind, uint32_t offset, uint8_t* bytes, uint16_t count) {
  const NimbaKept* kept = &nimba_host.kept[kind];
  if (kept->place == PLACE_NONE || offset > kept->size || count > kept->size - offset) {
    return false;
  }
  if (!windowed(kept)) {
    plat_read_far(block_address(kept, offset), bytes, count);
    return true;
  }
  const NimbaWindow* window = window_of(kind);
  while (count != 0) {
    if (!in_window(kind, offset, 1)) {
      // Only a driver call fills a window here; the timer's reads come after nimba_keep_ready.
      if (in_timer) {
        return false;
      }
      fill_window(kind, offset, kind == KEEP_FILE ? FILE_READ_AHEAD : WINDOW_BYTES);
      if (window->count == 0) {
        return false;
      }
    }
    uint32_t from = offset - window->at;
    uint16_t part = static_cast<uint16_t>(window->count - from);
    part = part < count ? part : count;
    for (uint16_t i = 0; i < part; i++) {
      bytes[i] = window->bytes[from + i];
    }
    bytes += part;
    offset += part;
    count = static_cast<uint16_t>(count - part);
  }
  return true;
}

void nimba_keep_release(uint16_t kind) {
  NimbaKept* kept = &nimba_host.kept[kind];
  if (kept->place == PLACE_XMS) {
    XmsRegs regs;
    xms(XMS_FREE, kept->handle, 0, &regs);
  } else if (kept->place == PLACE_EMS) {
    EmsRegs regs;
    ems(EMS_FREE, 0, kept->handle, &regs);
  } else if (kept->place != PLACE_NONE) {
    dos_free_block(kept->handle);
  }
  kept->place = PLACE_NONE;
  kept->handle = 0;
  kept->size = 0;
  forget_window(kind);
}

// The bank of `NIMBA --bank` lies in a DOS memory block of its own: its instruments one after
// another, as the file holds them.
bool nimba_bank_get(uint16_t index, BankInstrument* instrument) {
  if (nimba_host.bank_segment == 0 || index >= BANK_INSTRUMENTS) {
    return false;
  }
  uint16_t offset = static_cast<uint16_t>(index * BANK_INSTRUMENT_SIZE);
  plat_read_far({static_cast<uint16_t>(nimba_host.bank_segment + (offset >> 4)),
                 static_cast<uint16_t>(offset & 15)},
                instrument, BANK_INSTRUMENT_SIZE);
  return true;
}

void nimba_set_timer(uint32_t divisor) {
  if (divisor == nimba_timer_rate) {
    return;
  }
  uint16_t held = port_hold_interrupts();
  // The clock counts whole periods of the timer: its last reading lagged by the part of the
  // BIOS period that had passed, and what was started then counts from that reading. The new
  // divisor starts a new period now and drops that part, so the lag stays; a BIOS tick that
  // came since the reading would make it up and bring everything started up to one tick
  // (55 ms) early. Leaving the BIOS rate (the one divisor of 65536: card_timer_divisor gives no
  // larger one), such a tick is not counted.
  if (nimba_timer_rate >> 16) {
    nimba_host.last_ticks = dos_bios_ticks();
  }
  pit_set_divisor(divisor);
  nimba_timer_divisor = divisor;
  nimba_timer_next = divisor;
  nimba_timer_wait = 0;
  nimba_timer_rate = divisor;
  port_release_interrupts(held);
}

extern "C" void nimba_resident_call(void) {
  if (stub_kind == STUB_INTERRUPT) {
    nimba_interrupt(&nimba_state, &nimba_stub_regs);
  } else {
    nimba_fm_entry(&nimba_state, &nimba_stub_regs);
  }
  follow_model(false);
}

extern "C" void nimba_timer_tick(void) {
  in_timer = true;
  nimba_sync(&nimba_state);
  follow_model(true);
  in_timer = false;
}

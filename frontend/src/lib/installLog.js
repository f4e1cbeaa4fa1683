// The log of a running installation: newest line first, at most 1000 lines,
// held outside Vue's change tracking and shown as a window of fixed-height
// rows between two spacers, so a long, fast log costs a constant amount of
// drawing.
import { nextTick, ref, shallowRef } from 'vue'

export const MAX_LOG_ENTRIES = 1000
export const LOG_ROW_HEIGHT = 24
export const LOG_BUFFER_ROWS = 2
export const DEFAULT_LOG_HEIGHT = 300

/** Style classes of a log row by its level and text. */
export function logEntryClass(level, text) {
  if (level === 'error') return 'log-message log-error'
  if (level === 'warning') return 'log-message log-warning'
  if (level === 'success') return 'log-message log-success'
  const value = String(text ?? '')
  return value.includes('WARN') || value.includes('ERR') ? 'log-message highlight' : 'log-message'
}

/**
 * The installation folder a log line names, or null. The line must hold
 * "installed at:" or "Location:" as written; the folder is the rest of that
 * line after the first of the two labels in any case and its blanks.
 */
export function installationPathFrom(message) {
  const text = String(message ?? '')
  if (!text.includes('installed at:') && !text.includes('Location:')) return null
  const match = /(installed at:|location:)[ \t]*([^\r\n]*)/i.exec(text)
  if (!match) return null
  const path = match[2].trim()
  return path === '' ? null : path
}

/**
 * Rows to draw for a scroll offset: { first, last } (last exclusive) and the
 * spacer heights above and below in pixels.
 */
export function visibleWindow(scrollTop, containerHeight, total) {
  const fit = Math.ceil(containerHeight / LOG_ROW_HEIGHT) + 2 * LOG_BUFFER_ROWS
  const first = Math.min(Math.max(0, Math.floor(scrollTop / LOG_ROW_HEIGHT) - LOG_BUFFER_ROWS), total)
  const last = Math.min(first + fit, total)
  return {
    first,
    last,
    top: first * LOG_ROW_HEIGHT,
    bottom: Math.max(0, total - last) * LOG_ROW_HEIGHT,
  }
}

/**
 * The log of one screen. `add` puts a line in front; a reader at the top
 * (less than one row down) is kept at the top, one who scrolled is not moved.
 * The view component attaches its scroll box with `attach`.
 */
export function useInstallLog() {
  let entries = []
  let box = null
  const totalLogCount = ref(0)
  const visibleLogs = shallowRef([])
  const scrollTop = ref(0)
  const containerHeight = ref(DEFAULT_LOG_HEIGHT)
  const startIndex = ref(0)
  const spacerTop = ref(0)
  const spacerBottom = ref(0)

  function recompute() {
    const view = visibleWindow(scrollTop.value, containerHeight.value, entries.length)
    startIndex.value = view.first
    spacerTop.value = view.top
    spacerBottom.value = view.bottom
    visibleLogs.value = entries.slice(view.first, view.last)
  }

  function add(level, message) {
    entries.unshift({ level, text: String(message ?? ''), timestamp: Date.now(), id: entries.length })
    if (entries.length > MAX_LOG_ENTRIES) entries.length = MAX_LOG_ENTRIES
    totalLogCount.value = entries.length
    recompute()
    if (scrollTop.value < LOG_ROW_HEIGHT) {
      nextTick(() => {
        if (box) box.scrollTop = 0
        scrollTop.value = 0
        recompute()
      })
    }
  }

  function clear() {
    entries = []
    totalLogCount.value = 0
    scrollTop.value = 0
    if (box) box.scrollTop = 0
    recompute()
  }

  function onScroll(event) {
    const top = event?.target?.scrollTop ?? 0
    if (Math.abs(top - scrollTop.value) > LOG_ROW_HEIGHT / 2) {
      scrollTop.value = top
      recompute()
    }
  }

  function measure() {
    if (box && box.clientHeight > 0) containerHeight.value = box.clientHeight
    recompute()
  }

  function attach(element) {
    box = element
    measure()
  }

  function detach(element) {
    if (box === element) box = null
  }

  return {
    totalLogCount,
    visibleLogs,
    scrollTop,
    containerHeight,
    startIndex,
    spacerTop,
    spacerBottom,
    add,
    clear,
    onScroll,
    measure,
    attach,
    detach,
    /** The lines held, newest first (a copy). */
    entries: () => entries.slice(),
  }
}

// A repair starts only from the user's action on the dashboard. The action
// puts a one-shot marker, the id of the installation to repair, into the
// history entry it opens; the progress screen takes the marker (removing it
// from that entry) and starts the repair only when it found one. Coming back
// to the entry later, or reloading it, finds no marker and starts nothing.
// The dashboard's toast that says the repair has started is kept here, so
// that the progress screen can take it away when the repair fails.

const MARKER = 'repairRequest'

/** The history state that asks the progress screen to repair installation `id`. */
export const repairRequestState = (id) => ({ [MARKER]: String(id) })

/**
 * Whether the router's current history entry asks for a repair of `id`; the
 * marker is removed from the entry either way, so it is taken at most once.
 */
export function takeRepairRequest(router, id) {
  const history = router.options.history
  const state = history.state
  if (!state || typeof state !== 'object' || !(MARKER in state) || state[MARKER] === null) return false
  const requested = state[MARKER]
  history.replace(router.currentRoute.value.fullPath, { ...state, [MARKER]: null })
  return id !== null && id !== undefined && requested === String(id)
}

let startedNotice = null

/** Keeps the toast (a kit message, with its destroy) that says a repair has started. */
export function keepRepairStartedNotice(notice) {
  startedNotice = notice ?? null
}

/** Takes away the toast that said the repair has started, when it is still shown. */
export function dropRepairStartedNotice() {
  const notice = startedNotice
  startedNotice = null
  notice?.destroy?.()
}

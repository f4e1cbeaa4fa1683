// A repair starts only from the user's action on the dashboard. The action
// puts a one-shot marker, the id of the installation to repair, into the
// history entry it opens; the progress screen takes the marker (removing it
// from that entry) and starts the repair only when it found one. Coming back
// to the entry later, or reloading it, finds no marker and starts nothing.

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

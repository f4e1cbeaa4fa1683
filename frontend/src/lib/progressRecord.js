// Percentage, activity and detail of a running installation, kept outside
// Vue's change tracking: a burst of progress events is shown once, 100 ms
// after its last event. An activity is a text (an event's message) or a
// function that composes a text of the page's own, so that it is drawn in
// the language on screen, also after a later switch.
import { computed, ref, shallowRef } from 'vue'

export const PROGRESS_REFRESH_MS = 100

export function useProgressRecord(initialActivity) {
  let record = { currentProgress: 0, currentActivity: initialActivity, currentDetail: '', lastUpdate: Date.now() }
  let timer = null
  const progressUpdateTrigger = ref(0)
  const lastProgressUpdate = ref(0)

  const snapshot = () => ({ percentage: record.currentProgress, activity: record.currentActivity, detail: record.currentDetail })
  const taken = shallowRef(snapshot())
  /** The values on show: those of the record at the last refresh. */
  const shown = computed(() => {
    const { activity } = taken.value
    return { ...taken.value, activity: typeof activity === 'function' ? activity() : activity }
  })

  function refreshNow() {
    taken.value = snapshot()
    progressUpdateTrigger.value++
    lastProgressUpdate.value = Date.now()
  }

  function scheduleRefresh() {
    clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      if (Date.now() - lastProgressUpdate.value >= PROGRESS_REFRESH_MS) refreshNow()
    }, PROGRESS_REFRESH_MS)
  }

  /** Takes an event's values: percentage (0 when absent), a non-empty message, the detail. */
  function update({ percentage, message, detail }) {
    record.currentProgress = typeof percentage === 'number' ? percentage : 0
    if (message) record.currentActivity = message
    record.currentDetail = detail ? String(detail) : ''
    record.lastUpdate = Date.now()
    scheduleRefresh()
  }

  function reset(activity) {
    record = { currentProgress: 0, currentActivity: activity, currentDetail: '', lastUpdate: Date.now() }
  }

  /** Sets the activity line and shows it at once. */
  function setActivity(activity) {
    record.currentActivity = activity
    refreshNow()
  }

  function dispose() {
    clearTimeout(timer)
    timer = null
  }

  return { shown, progressUpdateTrigger, lastProgressUpdate, update, reset, refreshNow, setActivity, dispose }
}

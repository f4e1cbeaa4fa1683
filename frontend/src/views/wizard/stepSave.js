// The way a wizard step writes its choice into the backend settings and
// moves on: one write at a time; a refused write is shown as a toast and
// leaves the wizard on the step, so the user can press the button again.
import { ref } from 'vue'
import { useMessage } from 'naive-ui'

export function useStepSave(nextstep) {
  const message = useMessage()
  const saving = ref(false)

  /**
   * Runs `write`; unless it throws or answers false, calls `nextstep`.
   * `failure` is the developer-console text of a refused write.
   */
  async function save(failure, write) {
    if (saving.value) return
    saving.value = true
    try {
      if ((await write()) === false) return
    } catch (error) {
      console.error(failure, error)
      message.error(String(error))
      return
    } finally {
      saving.value = false
    }
    nextstep()
  }

  return { saving, save }
}

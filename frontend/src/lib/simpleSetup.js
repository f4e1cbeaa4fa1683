// Rules of the one-click setup screen (views/SimpleSetup.vue).

/** The Python check passes only for a non-empty list whose items all passed. */
export function pythonChecksPassed(answer) {
  return Array.isArray(answer) && answer.length > 0 && answer.every((item) => item?.passed === true)
}

/** Icon of the installing card by percentage: download, tool, loading, done. */
export function installingIcon(percentage) {
  if (percentage < 30) return 'download'
  if (percentage < 70) return 'tool'
  if (percentage < 100) return 'loading'
  return 'done'
}

/** Colour scheme of the progress panel: error, success at 100 %, else primary. */
export function progressScheme(state, percentage) {
  if (state === 'error') return 'error'
  return percentage >= 100 ? 'success' : 'primary'
}

/** The activation command of the next steps for a version. */
export const activationCommand = (version) => `source ~/.ombrix/tools/activate_tarvik_${version}.sh`

/**
 * The version the ready card offers: the `name` of the first entry of the
 * stable versions list, or null when the list gives none.
 */
export function firstVersionName(answer) {
  if (!Array.isArray(answer) || answer.length === 0) return null
  const name = answer[0]?.name
  return typeof name === 'string' && name !== '' ? name : null
}

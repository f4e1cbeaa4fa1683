// Store "app": system information, the elevated-rights flag, the shared
// prerequisites status and the warning banners on show.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke } from '../bridge/index.js'
import { normalizeOs as normalizeOsName } from '../lib/os.js'
import { prerequisitesStatusFrom, UNVERIFIED_PREREQUISITES } from '../lib/prerequisites.js'

export const useAppStore = defineStore('app', () => {
  const os = ref('unknown')
  const arch = ref('unknown')
  const cpuCount = ref(0)
  const additionalSystemInfo = ref('')
  const rux_version = ref('unknown')
  const prerequisitesChecking = ref(false)
  const prerequisitesLastChecked = ref(null)
  const prerequisitesStatus = ref({ allOk: false, missing: [] })
  const isElevated = ref(false)
  const warnings = ref([])

  let runningCheck = null

  /** Loads the five system values one after the other, then the elevation flag. */
  async function fetchSystemInfo() {
    const osName = await invoke('get_operating_system', {})
    const archName = await invoke('get_system_arch', {})
    const cpus = await invoke('cpu_count', {})
    const info = await invoke('get_system_info', {})
    const appInfo = await invoke('get_app_info', {})
    setSystemInfo({
      os: osName,
      arch: archName,
      cpuCount: cpus,
      additionalSystemInfo: info,
      rux_version: appInfo?.version,
    })
    await checkElevatedPermissions()
  }

  async function checkElevatedPermissions() {
    try {
      isElevated.value = (await invoke('check_elevated_permissions', {})) === true
    } catch (error) {
      console.error('Failed to check elevated permissions:', error)
      isElevated.value = false
    }
    return isElevated.value
  }

  /**
   * Shows a warning banner once per id; returns the warning's id. A title
   * or message may be given as a message key (`titleKey`, `messageKey`)
   * instead of a text: the banner then shows it in the current language.
   */
  function addWarning(warning) {
    if (warning.id && warnings.value.some((w) => w.id === warning.id)) return warning.id
    const id = warning.id ? warning.id : String(Date.now())
    warnings.value.push({
      id,
      type: warning.type ?? 'warning',
      title: warning.title,
      message: warning.message ?? '',
      ...(warning.titleKey ? { titleKey: warning.titleKey } : {}),
      ...(warning.messageKey ? { messageKey: warning.messageKey } : {}),
      dismissible: warning.dismissible !== false,
    })
    return id
  }

  function removeWarning(id) {
    warnings.value = warnings.value.filter((w) => w.id !== id)
  }

  function setSystemInfo(info) {
    os.value = normalizeOsName(info.os)
    arch.value = info.arch
    cpuCount.value = info.cpuCount
    additionalSystemInfo.value = info.additionalSystemInfo
    rux_version.value = info.rux_version
  }

  const normalizeOs = (name) => normalizeOsName(name)

  async function getOs() {
    if (!os.value || os.value === 'unknown') await fetchSystemInfo()
    return os.value
  }

  async function getCpuCount() {
    if (cpuCount.value === 0) await fetchSystemInfo()
    return cpuCount.value
  }

  async function getRuxVersion() {
    if (!rux_version.value || rux_version.value === 'unknown') await fetchSystemInfo()
    return rux_version.value
  }

  /**
   * Runs one backend check of the prerequisites at a time: a call during a
   * running check waits for it and gets the status it records.
   */
  function checkPrerequisites() {
    if (runningCheck) return runningCheck
    runningCheck = (async () => {
      prerequisitesChecking.value = true
      let status
      try {
        status = prerequisitesStatusFrom(await invoke('check_prerequisites_detailed', {}))
      } catch (error) {
        console.error('Error checking prerequisites:', error)
        status = { ...UNVERIFIED_PREREQUISITES }
      }
      prerequisitesStatus.value = status
      prerequisitesLastChecked.value = Date.now()
      prerequisitesChecking.value = false
      runningCheck = null
      return status
    })()
    return runningCheck
  }

  function checkPrerequisitesBackground() {
    checkPrerequisites().catch((error) => console.error('Background prerequisite check failed:', error))
  }

  return {
    os,
    arch,
    cpuCount,
    additionalSystemInfo,
    rux_version,
    prerequisitesChecking,
    prerequisitesLastChecked,
    prerequisitesStatus,
    isElevated,
    warnings,
    fetchSystemInfo,
    checkElevatedPermissions,
    addWarning,
    removeWarning,
    setSystemInfo,
    normalizeOs,
    getOs,
    getCpuCount,
    getRuxVersion,
    checkPrerequisites,
    checkPrerequisitesBackground,
  }
})

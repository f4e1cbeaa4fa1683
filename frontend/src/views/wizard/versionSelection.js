// What the wizard's feature and tool steps share: loading each version's
// items and the saved selection, the per-version selection map, the
// summary and saving the map before moving on.
import { computed, onMounted, ref } from 'vue'
import { invoke } from '../../bridge/index.js'
import {
  allNames,
  initialSelection,
  requiredAllChosen,
  requiredNames,
  selectionDetails,
  toggleName,
} from '../../lib/selections.js'
import { useStepSave } from './stepSave.js'

/**
 * `kind` is FEATURE_KIND or TOOL_KIND; `commands` names the list, saved and
 * save commands, the save argument key and the console texts.
 */
export function useVersionSelection(kind, commands, nextstep) {
  const loading = ref(true)
  const { saving, save: saveAndGoOn } = useStepSave(nextstep)
  const versions = ref([])
  const selection = ref({})
  const activeVersion = ref('')

  onMounted(async () => {
    let list
    try {
      const answer = await invoke(commands.list, {})
      list = Array.isArray(answer) ? answer : []
    } catch (error) {
      console.error(commands.loadFailed, error)
      loading.value = false
      return
    }
    versions.value = list
    activeVersion.value = list[0]?.version ?? ''
    let saved = null
    try {
      saved = await invoke(commands.saved, {})
    } catch (error) {
      console.log(commands.noSaved, error)
    }
    selection.value = initialSelection(list, kind, saved)
    loading.value = false
  })

  const chosenOf = (version) => selection.value[version.version] ?? []
  const canContinue = computed(() => !loading.value && requiredAllChosen(versions.value, kind, selection.value))
  const details = computed(() => selectionDetails(versions.value, kind, selection.value))

  function toggle(version, name) {
    selection.value = { ...selection.value, [version.version]: toggleName(chosenOf(version), name) }
  }
  function selectAll(version) {
    selection.value = { ...selection.value, [version.version]: allNames(version, kind) }
  }
  function deselectAll(version) {
    selection.value = { ...selection.value, [version.version]: requiredNames(version, kind) }
  }

  function save() {
    if (loading.value || !canContinue.value) return
    saveAndGoOn(commands.saveFailed, () => invoke(commands.save, { [commands.saveKey]: selection.value }))
  }

  return { loading, saving, versions, selection, activeVersion, chosenOf, canContinue, details, toggle, selectAll, deselectAll, save }
}

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import FeaturesSelect from '../../src/views/wizard/FeaturesSelect.vue'
import ToolsSelect from '../../src/views/wizard/ToolsSelect.vue'
import InstallPathSelect from '../../src/views/wizard/InstallPathSelect.vue'
import Complete from '../../src/views/wizard/Complete.vue'
import { useWizardStore } from '../../src/stores/wizard.js'
import { fillPlaceholders, messages } from '../../src/i18n/index.js'
import { byId, deferred, isDisabled, mountWithApp, toasts } from './wizardSupport.js'

let wrapper
let nextstep

beforeEach(() => {
  nextstep = vi.fn()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

async function mountStep(component, fixtures, options = {}) {
  const mounted = await mountWithApp(component, { props: { nextstep }, fixtures, ...options })
  wrapper = mounted.wrapper
  return mounted
}

const toolList = (version, ...specs) => ({
  version,
  tools: specs.map(([name, install, description]) => ({ name, description, install, editable: false })),
})
const V54 = toolList('v5.4', ['cmake', 'always', 'Build system'], ['gdb', 'on_request', 'Debugger'], ['qemu', 'on_request'], ['odd', 'sometimes'])
const V53 = toolList('v5.3', ['cmake', 'always'], ['ninja', 'always'])

describe('tools step', () => {
  const fixtures = (overrides = {}) => ({
    get_tools_list_all_versions: [V54, V53],
    get_selected_tools_per_version: {},
    set_selected_tools_per_version: null,
    ...overrides,
  })
  const summary = () => byId(wrapper, 'tools-summary').text()
  const sent = (mock) => mock.callsOf('set_selected_tools_per_version').map((c) => c.args)

  it('shows a tab per version, the first active, and counts the chosen tools', async () => {
    await mountStep(ToolsSelect, fixtures())
    const tabs = wrapper.findAll('[data-id="tools-tabs"] .n-tabs-tab')
    expect(tabs.map((tab) => tab.text())).toEqual(['v5.4', 'v5.3'])
    expect(tabs[0].classes()).toContain('n-tabs-tab--active')
    expect(byId(wrapper, 'tools-version-v5.4').exists()).toBe(true)
    expect(byId(wrapper, 'tools-count-required').text()).toBe('1')
    expect(byId(wrapper, 'tool-gdb').text()).toContain('Debugger')
    expect(byId(wrapper, 'tool-odd').exists()).toBe(false)
    expect(summary()).toBe('2 version(s): v5.4: 1/4, v5.3: 2/2')
  })

  it('shows a version whose tools are all required without tabs and without optional rows', async () => {
    await mountStep(ToolsSelect, fixtures({ get_tools_list_all_versions: [V53] }))
    expect(byId(wrapper, 'tools-tabs').exists()).toBe(false)
    expect(byId(wrapper, 'tools-no-optional').text()).toBe('No optional tools available for this version.')
    expect(summary()).toBe('1 version(s): v5.3: 2/2')
  })

  it('toggles optional rows, ignores required ones, and sends the map', async () => {
    const { mock } = await mountStep(ToolsSelect, fixtures())
    await byId(wrapper, 'tool-cmake').trigger('click')
    await byId(wrapper, 'tool-qemu').trigger('click')
    await byId(wrapper, 'tool-gdb').trigger('click')
    await byId(wrapper, 'tool-qemu').trigger('click')
    expect(byId(wrapper, 'tool-gdb').classes()).toContain('selected')
    expect(byId(wrapper, 'tool-cmake').find('.n-checkbox--disabled').exists()).toBe(true)
    expect(summary()).toBe('2 version(s): v5.4: 2/4, v5.3: 2/2')
    await byId(wrapper, 'tools-continue').trigger('click')
    await flushPromises()
    expect(sent(mock)).toEqual([{ toolsMap: { 'v5.4': ['cmake', 'gdb'], 'v5.3': ['cmake', 'ninja'] } }])
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('selects all and deselects all back to the required tools', async () => {
    const { mock } = await mountStep(ToolsSelect, fixtures())
    await byId(wrapper, 'tools-select-all').trigger('click')
    expect(summary()).toBe('2 version(s): v5.4: 4/4, v5.3: 2/2')
    await byId(wrapper, 'tools-deselect-all').trigger('click')
    await byId(wrapper, 'tools-continue').trigger('click')
    await flushPromises()
    expect(sent(mock)[0].toolsMap['v5.4']).toEqual(['cmake'])
  })

  it('brings back a saved selection, ignoring versions not chosen', async () => {
    const { mock } = await mountStep(
      ToolsSelect,
      fixtures({ get_selected_tools_per_version: { 'v5.4': ['qemu'], 'v5.3': [], 'v4.4': ['gdb'] } }),
    )
    expect(byId(wrapper, 'tool-qemu').classes()).toContain('selected')
    await byId(wrapper, 'tools-continue').trigger('click')
    await flushPromises()
    expect(sent(mock)).toEqual([{ toolsMap: { 'v5.4': ['cmake', 'qemu'], 'v5.3': ['cmake', 'ninja'] } }])
  })

  it('keeps the required tools when the saved selection cannot be read', async () => {
    const { mock } = await mountStep(ToolsSelect, fixtures({ get_selected_tools_per_version: { reject: 'Lock error' } }))
    await byId(wrapper, 'tools-continue').trigger('click')
    await flushPromises()
    expect(sent(mock)).toEqual([{ toolsMap: { 'v5.4': ['cmake'], 'v5.3': ['cmake', 'ninja'] } }])
  })

  it.each([
    ['the list cannot be read', { get_tools_list_all_versions: { reject: 'No VESK-TARVIK version specified' } }],
    ['no version is offered', { get_tools_list_all_versions: [] }],
  ])('shows the empty text and no button when %s', async (_, overrides) => {
    await mountStep(ToolsSelect, fixtures(overrides))
    expect(byId(wrapper, 'tools-empty').text()).toBe('No tools available for the selected configuration.')
    expect(byId(wrapper, 'tools-continue').exists()).toBe(false)
  })

  it('stays when the selection cannot be saved, and can try again', async () => {
    const { mock } = await mountStep(ToolsSelect, fixtures({ set_selected_tools_per_version: { reject: 'Lock error' } }))
    await byId(wrapper, 'tools-continue').trigger('click')
    await flushPromises()
    expect(nextstep).not.toHaveBeenCalled()
    expect(toasts()).toContain('Lock error')
    mock.fixtures.set_selected_tools_per_version = null
    await byId(wrapper, 'tools-continue').trigger('click')
    await flushPromises()
    expect(nextstep).toHaveBeenCalledTimes(1)
  })
})

describe('features step', () => {
  const features = (version, ...specs) => ({
    version,
    features: specs.map(([name, optional, description]) => ({ name, optional, description, requirement_path: 'tools/req.txt' })),
  })
  const fixtures = (overrides = {}) => ({
    get_features_list_all_versions: [features('v5.4', ['core', false, 'Core'], ['docs', true], ['ci', true, 'CI tools'])],
    get_selected_features_per_version: { 'v5.4': ['ci'] },
    set_selected_features_per_version: null,
    ...overrides,
  })

  it('draws its own rows, toggles optional ones, and sends the map', async () => {
    const { mock } = await mountStep(FeaturesSelect, fixtures())
    expect(byId(wrapper, 'features-tabs').exists()).toBe(false)
    expect(byId(wrapper, 'features-count-required').text()).toBe('1')
    expect(byId(wrapper, 'feature-ci').classes()).toContain('selected')
    expect(byId(wrapper, 'features-summary').text()).toBe('1 version(s): v5.4: 2/3')
    await byId(wrapper, 'feature-core').trigger('click')
    await byId(wrapper, 'feature-docs').find('.n-checkbox').trigger('click')
    await byId(wrapper, 'feature-ci').trigger('click')
    const button = byId(wrapper, 'features-continue')
    expect(button.text()).toBe('Continue to Tools selection')
    await button.trigger('click')
    await flushPromises()
    expect(mock.callsOf('set_selected_features_per_version').map((c) => c.args)).toEqual([
      { featuresMap: { 'v5.4': ['core', 'docs'] } },
    ])
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('selects all and deselects all optional features', async () => {
    const { mock } = await mountStep(FeaturesSelect, fixtures())
    expect(byId(wrapper, 'features-deselect-all').text()).toBe('Deselect All Optional')
    await byId(wrapper, 'features-select-all').trigger('click')
    expect(byId(wrapper, 'features-summary').text()).toBe('1 version(s): v5.4: 3/3')
    await byId(wrapper, 'features-deselect-all').trigger('click')
    await byId(wrapper, 'features-continue').trigger('click')
    await flushPromises()
    expect(mock.callsOf('set_selected_features_per_version')[0].args).toEqual({ featuresMap: { 'v5.4': ['core'] } })
  })

  it('shows tabs for two versions and the empty text without versions', async () => {
    await mountStep(
      FeaturesSelect,
      fixtures({ get_features_list_all_versions: [features('v5.4', ['core', false]), features('v5.3', ['core', false])] }),
    )
    const tabs = wrapper.findAll('[data-id="features-tabs"] .n-tabs-tab')
    expect(tabs.map((tab) => tab.text())).toEqual(['v5.4', 'v5.3'])
    wrapper.unmount()
    await mountStep(FeaturesSelect, fixtures({ get_features_list_all_versions: { reject: 'offline' } }))
    expect(byId(wrapper, 'features-empty').text()).toBe('No features available. Please select an VESK-TARVIK version first.')
  })
})

describe('installation path step', () => {
  const usableUnder = (prefix) => (args) => args.path.startsWith(prefix)
  const fixtures = (overrides = {}) => ({
    get_installation_path: '/home/user/.ombrix',
    is_path_empty_or_nonexistent_command: usableUnder('/home/user'),
    is_path_tarvik_directory: false,
    set_installation_path: null,
    'plugin:dialog|open': '/data/sdk',
    'plugin:path|join': (args) => args.paths.join('/'),
    ...overrides,
  })
  const messageText = () => byId(wrapper, 'path-message').text()
  const typePath = async (text) => {
    await byId(wrapper, 'path-input').find('input').setValue(text)
    await flushPromises()
  }

  it('checks the path from the settings and sets it on continue', async () => {
    const { mock } = await mountStep(InstallPathSelect, fixtures())
    expect(byId(wrapper, 'path-input').find('input').element.value).toBe('/home/user/.ombrix')
    expect(messageText()).toBe('Path /home/user/.ombrix is valid.')
    expect(byId(wrapper, 'path-message').classes()).toContain('valid')
    await byId(wrapper, 'path-continue').trigger('click')
    await flushPromises()
    expect(mock.callsOf('is_path_empty_or_nonexistent_command').map((c) => c.args)).toEqual([
      { path: '/home/user/.ombrix' },
      { path: '/home/user/.ombrix' },
    ])
    expect(mock.callsOf('set_installation_path').map((c) => c.args)).toEqual([{ path: '/home/user/.ombrix' }])
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('starts empty without a check when the settings hold no path', async () => {
    const { mock } = await mountStep(InstallPathSelect, fixtures({ get_installation_path: '' }))
    expect(mock.callsOf('is_path_empty_or_nonexistent_command')).toHaveLength(0)
    expect(byId(wrapper, 'path-message').exists()).toBe(false)
    expect(isDisabled(byId(wrapper, 'path-continue'))).toBe(true)
    await typePath('/srv/tarvik')
    expect(messageText()).toBe(
      'Path /srv/tarvik is not valid because it contains conflicting files or directories. Please choose a empty or non-existent directory.',
    )
    expect(isDisabled(byId(wrapper, 'path-continue'))).toBe(true)
    await typePath('/home/user/sdk')
    expect(isDisabled(byId(wrapper, 'path-continue'))).toBe(false)
  })

  it('takes only the answer for the latest path', async () => {
    const answers = {}
    const { mock } = await mountStep(
      InstallPathSelect,
      fixtures({
        get_installation_path: '',
        is_path_empty_or_nonexistent_command: (args) => {
          answers[args.path] = deferred()
          return answers[args.path].promise
        },
      }),
    )
    await typePath('/a')
    await typePath('/ab')
    answers['/ab'].resolve(false)
    await flushPromises()
    answers['/a'].resolve(true)
    await flushPromises()
    expect(messageText()).toContain('Path /ab is not valid')
    expect(isDisabled(byId(wrapper, 'path-continue'))).toBe(true)
    expect(mock.callsOf('is_path_empty_or_nonexistent_command')).toHaveLength(2)
  })

  it.each([
    ['a framework checkout is taken as chosen', true, '/data/sdk'],
    ['any other folder gets .ombrix appended', false, '/data/sdk/.ombrix'],
  ])('browses: %s', async (_, checkout, path) => {
    const { mock } = await mountStep(InstallPathSelect, fixtures({ is_path_tarvik_directory: checkout }))
    expect(byId(wrapper, 'path-updated').exists()).toBe(false)
    await byId(wrapper, 'path-browse').trigger('click')
    await flushPromises()
    expect(mock.callsOf('plugin:dialog|open')[0].args).toEqual({ options: { directory: true, multiple: false } })
    expect(mock.callsOf('is_path_tarvik_directory').map((c) => c.args)).toEqual([{ path: '/data/sdk' }])
    expect(byId(wrapper, 'path-input').find('input').element.value).toBe(path)
    expect(byId(wrapper, 'path-updated').text()).toBe('Installation path updated successfully!')
    expect(mock.callsOf('is_path_empty_or_nonexistent_command').at(-1).args).toEqual({ path })
  })

  it('changes nothing when the folder dialog is cancelled', async () => {
    const { mock } = await mountStep(InstallPathSelect, fixtures({ 'plugin:dialog|open': null }))
    await byId(wrapper, 'path-browse').trigger('click')
    await flushPromises()
    expect(mock.callsOf('is_path_tarvik_directory')).toHaveLength(0)
    expect(byId(wrapper, 'path-input').find('input').element.value).toBe('/home/user/.ombrix')
    expect(byId(wrapper, 'path-updated').exists()).toBe(false)
  })

  it('refuses a path that stopped being usable, and changes no setting', async () => {
    const { mock } = await mountStep(InstallPathSelect, fixtures())
    mock.fixtures.is_path_empty_or_nonexistent_command = false
    await byId(wrapper, 'path-continue').trigger('click')
    await flushPromises()
    expect(messageText()).toBe('Invalid path. Please choose a valid directory.')
    expect(mock.callsOf('set_installation_path')).toHaveLength(0)
    expect(nextstep).not.toHaveBeenCalled()
  })

  it('shows its message under the field in the language chosen while it is on screen', async () => {
    const { mock, translator } = await mountStep(InstallPathSelect, fixtures())
    const of = (locale, key) => fillPlaceholders(messages[locale].installationPathSelect.messages[key], { path: '/home/user/.ombrix' })
    expect(messageText()).toBe(of('en', 'pathValid'))
    translator.locale.value = 'cn'
    await flushPromises()
    expect(messageText()).toBe(of('cn', 'pathValid'))
    mock.fixtures.is_path_empty_or_nonexistent_command = false
    await byId(wrapper, 'path-continue').trigger('click')
    await flushPromises()
    expect(messageText()).toBe(of('cn', 'invalidPath'))
    translator.locale.value = 'en'
    await flushPromises()
    expect(messageText()).toBe('Invalid path. Please choose a valid directory.')
  })

  it('stays when the path cannot be set', async () => {
    await mountStep(InstallPathSelect, fixtures({ set_installation_path: { reject: 'Lock error' } }))
    await byId(wrapper, 'path-continue').trigger('click')
    await flushPromises()
    expect(nextstep).not.toHaveBeenCalled()
    expect(toasts()).toContain('Lock error')
  })
})

describe('completion step', () => {
  const fixtures = (overrides = {}) => ({
    'plugin:dialog|save': '/home/user/rux_config.toml',
    save_config: null,
    reset_settings_to_default: null,
    quit_app: null,
    ...overrides,
  })

  async function mountComplete(overrides) {
    const mounted = await mountWithApp(Complete, { fixtures: fixtures(overrides), route: '/wizard/1' })
    wrapper = mounted.wrapper
    return mounted
  }

  it('saves the settings where the user chose and shows nothing for it', async () => {
    const { mock } = await mountComplete()
    expect(wrapper.text()).toContain('Installation Complete!')
    expect(wrapper.text()).toContain('VESK-TARVIK has been successfully installed on your system')
    expect(wrapper.findAll('.complete-actions .n-button').map((b) => b.text())).toEqual([
      'Save Configuration',
      'Home',
      'Exit Installer',
    ])
    await byId(wrapper, 'complete-save').trigger('click')
    await flushPromises()
    expect(mock.callsOf('plugin:dialog|save')[0].args).toEqual({
      options: {
        title: 'Save installation config file',
        defaultPath: '/tmp/rux_config.toml',
        filters: [{ name: 'rux_config.toml', extensions: ['toml'] }],
      },
    })
    expect(mock.callsOf('save_config').map((c) => c.args)).toEqual([{ path: '/home/user/rux_config.toml' }])
    expect(toasts()).toEqual([])
    expect(wrapper.text()).not.toContain('rux_config.toml')
  })

  it('shows a rejected save as a failure', async () => {
    await mountComplete({ save_config: { reject: 'Permission denied' } })
    await byId(wrapper, 'complete-save').trigger('click')
    await flushPromises()
    expect(toasts()).toEqual(['Failed to save the configuration to /home/user/rux_config.toml: Permission denied'])
  })

  it.each([
    ['an answer', null, []],
    [
      'a rejection',
      { reject: 'Failed to write /home/user/rux_config.toml: No space left on device' },
      ['Failed to save the configuration to /home/user/rux_config.toml: Failed to write /home/user/rux_config.toml: No space left on device'],
    ],
  ])('decides from %s of the save, not from an error line that arrives while it runs', async (_, answer, shown) => {
    await mountComplete({
      save_config: (_args, mock) => {
        mock.emit('log-message', { level: 'error', message: 'Failed to check for updates', timestamp: '2026-01-01T00:00:00+00:00' })
        return answer
      },
    })
    await byId(wrapper, 'complete-save').trigger('click')
    await flushPromises()
    expect(toasts()).toEqual(shown)
  })

  it('takes no other error line for a failed save', async () => {
    const { mock } = await mountComplete()
    mock.emit('log-message', { level: 'error', message: 'earlier trouble' })
    await byId(wrapper, 'complete-save').trigger('click')
    await flushPromises()
    expect(toasts()).toEqual([])
  })

  it('saves nothing when the dialog is cancelled', async () => {
    const { mock } = await mountComplete({ 'plugin:dialog|save': null })
    await byId(wrapper, 'complete-save').trigger('click')
    await flushPromises()
    expect(mock.callsOf('save_config')).toHaveLength(0)
    expect(toasts()).toEqual([])
  })

  it('goes home with the wizard and the backend settings reset', async () => {
    const { mock, router, pinia } = await mountComplete()
    const wizard = useWizardStore(pinia)
    wizard.goToStep(10)
    await byId(wrapper, 'complete-home').trigger('click')
    await flushPromises()
    expect(wizard.currentStep).toBe(1)
    expect(router.currentRoute.value.path).toBe('/welcome')
    wrapper.unmount()
    wrapper = undefined
    expect(mock.callsOf('reset_settings_to_default')).toHaveLength(1)
  })

  it('resets the backend settings without waiting when left any other way', async () => {
    const { mock } = await mountComplete({ reset_settings_to_default: () => new Promise(() => {}) })
    wrapper.unmount()
    wrapper = undefined
    expect(mock.callsOf('reset_settings_to_default')).toHaveLength(1)
    expect(mock.listenerCount('log-message')).toBe(0)
  })

  it('quits through the backend', async () => {
    const { mock } = await mountComplete()
    await byId(wrapper, 'complete-exit').trigger('click')
    expect(mock.callsOf('quit_app')).toHaveLength(1)
  })
})

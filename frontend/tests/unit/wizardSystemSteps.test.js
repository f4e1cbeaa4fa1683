import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import PrerequisitiesCheck from '../../src/views/wizard/PrerequisitiesCheck.vue'
import PythonSanitycheck from '../../src/views/wizard/PythonSanitycheck.vue'
import TargetSelect from '../../src/views/wizard/TargetSelect.vue'
import VersionSelect from '../../src/views/wizard/VersionSelect.vue'
import MirrorSelect from '../../src/views/wizard/MirrorSelect.vue'
import { useMirrorsStore } from '../../src/stores/mirrors.js'
import { pageConfig } from '../../src/config.js'
import { byId, deferred, isDisabled, mountWithApp, toasts } from './wizardSupport.js'

const EIGHT = ['git', 'cmake', 'ninja', 'wget', 'flex', 'bison', 'gperf', 'ccache']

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
  vi.useRealTimers()
  vi.restoreAllMocks()
})

async function mountStep(component, fixtures, options = {}) {
  const mounted = await mountWithApp(component, { props: { nextstep }, fixtures, ...options })
  wrapper = mounted.wrapper
  return mounted
}

describe('prerequisites step', () => {
  const status = (fields) => ({ all_ok: false, missing: [], can_verify: true, shell_failed: false, ...fields })

  it('moves on by itself when nothing is missing', async () => {
    await mountStep(PrerequisitiesCheck, {
      get_prequisites: EIGHT,
      check_prerequisites_detailed: status({ all_ok: true }),
    })
    expect(nextstep).toHaveBeenCalledTimes(1)
    expect(byId(wrapper, 'prerequisite-git').text()).toContain('✔')
    expect(byId(wrapper, 'prerequisites-continue').text()).toBe('Continue to Next Step')
    expect(byId(wrapper, 'prerequisites-check').exists()).toBe(false)
  })

  it('shows 63 % and the install hint when three of eight are missing, and checks again', async () => {
    const { mock } = await mountStep(PrerequisitiesCheck, {
      get_prequisites: EIGHT,
      check_prerequisites_detailed: status({ missing: ['flex', 'bison', 'gperf'] }),
    })
    expect(nextstep).not.toHaveBeenCalled()
    expect(byId(wrapper, 'prerequisites-progress').text()).toContain('63')
    expect(byId(wrapper, 'prerequisite-flex').text()).toContain('❌')
    expect(byId(wrapper, 'prerequisite-git').text()).toContain('✔')
    const missing = byId(wrapper, 'prerequisites-missing').text()
    expect(missing).toContain('Please install the following components manually')
    expect(missing).toContain('Please install the prerequisites and run the check again.')
    expect(byId(wrapper, 'prerequisites-hint').text()).toBe(
      'You can install missing prerequisites using your package manager (e.g., `sudo apt install -y flex bison gperf` on Debian/Ubuntu, `sudo dnf install -y flex bison gperf` on Fedora)',
    )
    mock.fixtures.check_prerequisites_detailed = status({ all_ok: true })
    await byId(wrapper, 'prerequisites-check').trigger('click')
    await flushPromises()
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(2)
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['the shell failed', status({ can_verify: false, shell_failed: true }), 'Basic shell execution failed on this system.'],
    ['the check failed', { reject: 'dispatcher broke' }, 'A system error occurred while checking prerequisites.'],
    ['the check could not verify', status({ can_verify: false }), 'A system error occurred while checking prerequisites.'],
  ])('offers to skip when %s', async (_, answer, text) => {
    await mountStep(PrerequisitiesCheck, { get_prequisites: EIGHT, check_prerequisites_detailed: answer })
    expect(nextstep).not.toHaveBeenCalled()
    expect(byId(wrapper, 'prerequisites-failure').text()).toBe(text)
    expect(byId(wrapper, 'prerequisites-unverified').text()).toContain(
      'The installer was unable to check for prerequisites. You can skip this check if you are certain the required tools are already installed.',
    )
    expect(byId(wrapper, 'prerequisite-git').text()).toContain('❓')
    const skip = byId(wrapper, 'prerequisites-skip')
    expect(skip.text()).toBe('Skip Prerequisites Check')
    await skip.trigger('click')
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('checks again when the prerequisites installation reports back, and stops listening when left', async () => {
    const { mock } = await mountStep(PrerequisitiesCheck, {
      get_prequisites: EIGHT,
      check_prerequisites_detailed: status({ missing: ['git'] }),
    })
    expect(mock.listenerCount('prerequisites-install-complete')).toBe(1)
    mock.fixtures.check_prerequisites_detailed = status({ all_ok: true })
    mock.emit('prerequisites-install-complete', { success: true })
    await flushPromises()
    expect(mock.callsOf('check_prerequisites_detailed')).toHaveLength(2)
    expect(nextstep).toHaveBeenCalledTimes(1)
    wrapper.unmount()
    wrapper = undefined
    await flushPromises()
    expect(mock.listenerCount('prerequisites-install-complete')).toBe(0)
  })

  it('does not move the wizard when it is left before the check answers', async () => {
    const answer = deferred()
    await mountStep(PrerequisitiesCheck, {
      get_prequisites: EIGHT,
      check_prerequisites_detailed: () => answer.promise,
    })
    expect(byId(wrapper, 'prerequisites-check').text()).toBe('Checking...')
    wrapper.unmount()
    wrapper = undefined
    answer.resolve(status({ all_ok: true }))
    await flushPromises()
    expect(nextstep).not.toHaveBeenCalled()
  })
})

describe('Python step', () => {
  const passing = [
    { display_name: 'Python version', passed: true, hint: null },
    { display_name: 'pip', passed: true, hint: null },
  ]

  it('moves on 250 ms after every check passed', async () => {
    vi.useFakeTimers()
    await mountStep(PythonSanitycheck, { python_sanity_check: passing })
    expect(byId(wrapper, 'python-status').text()).toContain('Python Environment Ready')
    expect(byId(wrapper, 'python-status').text()).toContain('Your Python installation meets all requirements')
    expect(wrapper.findAll('.check-results-row')).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(249)
    expect(nextstep).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('moves on once when the user continues within the 250 ms', async () => {
    vi.useFakeTimers()
    await mountStep(PythonSanitycheck, { python_sanity_check: passing })
    await vi.advanceTimersByTimeAsync(100)
    await byId(wrapper, 'python-continue').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('does not move on when left before the 250 ms', async () => {
    vi.useFakeTimers()
    await mountStep(PythonSanitycheck, { python_sanity_check: passing })
    wrapper.unmount()
    wrapper = undefined
    await vi.advanceTimersByTimeAsync(1000)
    expect(nextstep).not.toHaveBeenCalled()
  })

  it('shows the failed checks with their hints and checks again', async () => {
    const { mock } = await mountStep(PythonSanitycheck, {
      python_sanity_check: [
        { display_name: 'Python version', passed: true },
        { display_name: 'venv', passed: false, hint: 'Install python3-venv' },
      ],
    })
    expect(byId(wrapper, 'python-status').text()).toContain('Python Setup Required')
    expect(byId(wrapper, 'python-status').text()).toContain('Python >= 3.10 < 3.14 with pip, venv, and SSL support is required')
    const failed = wrapper.find('.check-results-row--failed')
    expect(failed.text()).toContain('✗')
    expect(failed.text()).toContain('Install python3-venv')
    expect(byId(wrapper, 'python-manual').exists()).toBe(false)
    expect(byId(wrapper, 'python-continue').exists()).toBe(false)
    mock.fixtures.python_sanity_check = passing
    await byId(wrapper, 'python-recheck').trigger('click')
    await flushPromises()
    expect(mock.callsOf('python_sanity_check').map((c) => c.args)).toEqual([{}, {}])
    expect(byId(wrapper, 'python-continue').exists()).toBe(true)
  })

  it('asks for a manual installation when the check returns nothing', async () => {
    await mountStep(PythonSanitycheck, { python_sanity_check: [] })
    const manual = byId(wrapper, 'python-manual').text()
    for (const text of ['Manual Installation Required', 'Please install:', 'Python 3.10 or later', 'pip package manager', 'venv module', 'SSL support']) {
      expect(manual).toContain(text)
    }
    await new Promise((resolve) => setTimeout(resolve, 300))
    expect(nextstep).not.toHaveBeenCalled()
  })

  it('shows a failed check with its text and a way to check again', async () => {
    await mountStep(PythonSanitycheck, { python_sanity_check: { reject: 'No python3 found' } })
    expect(byId(wrapper, 'python-failure').text()).toContain('No python3 found')
    expect(byId(wrapper, 'python-recheck').exists()).toBe(true)
  })
})

describe('target step', () => {
  const targets = [{ name: 'vesk32' }, { name: 'vesk32s3', description: 'Dual core' }, { name: 'vesk32c6' }]

  it('starts with "All", toggles targets and ticks "All" again when none is left', async () => {
    const { mock } = await mountStep(TargetSelect, { get_available_targets: targets, set_targets: null })
    const all = () => byId(wrapper, 'targets-all').classes().includes('n-checkbox--checked')
    expect(all()).toBe(true)
    expect(byId(wrapper, 'target-vesk32s3').text()).toContain('Dual core')
    await byId(wrapper, 'target-vesk32s3').trigger('click')
    await byId(wrapper, 'target-vesk32').trigger('click')
    expect(all()).toBe(false)
    expect(byId(wrapper, 'target-vesk32').classes()).toContain('selected')
    await byId(wrapper, 'target-vesk32s3').trigger('click')
    await byId(wrapper, 'target-vesk32').trigger('click')
    expect(all()).toBe(true)
    await byId(wrapper, 'targets-continue').trigger('click')
    await flushPromises()
    expect(mock.callsOf('set_targets').map((c) => c.args)).toEqual([{ targets: ['all'] }])
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('sends the chosen targets in click order', async () => {
    const { mock } = await mountStep(TargetSelect, { get_available_targets: targets, set_targets: null })
    await byId(wrapper, 'target-vesk32c6').trigger('click')
    await byId(wrapper, 'target-vesk32').trigger('click')
    await byId(wrapper, 'targets-continue').trigger('click')
    await flushPromises()
    expect(mock.callsOf('set_targets').map((c) => c.args)).toEqual([{ targets: ['vesk32c6', 'vesk32'] }])
  })

  it('keeps the chosen targets when "All" is unticked, and needs one to go on', async () => {
    await mountStep(TargetSelect, { get_available_targets: targets, set_targets: null })
    await byId(wrapper, 'targets-all').trigger('click')
    expect(isDisabled(byId(wrapper, 'targets-continue'))).toBe(true)
    await byId(wrapper, 'target-vesk32').trigger('click')
    expect(isDisabled(byId(wrapper, 'targets-continue'))).toBe(false)
    await byId(wrapper, 'targets-all').trigger('click')
    expect(byId(wrapper, 'target-vesk32').classes()).not.toContain('selected')
  })

  it('stays when the backend refuses the targets', async () => {
    await mountStep(TargetSelect, { get_available_targets: targets, set_targets: { reject: 'Lock error' } })
    await byId(wrapper, 'targets-continue').trigger('click')
    await flushPromises()
    expect(nextstep).not.toHaveBeenCalled()
    expect(toasts()).toContain('Lock error')
  })

  it('offers to load the targets again when the list cannot be read', async () => {
    const { mock } = await mountStep(TargetSelect, { get_available_targets: { reject: 'Settings are currently locked. Try again later.' } })
    expect(byId(wrapper, 'targets-failure').text()).toContain('Settings are currently locked. Try again later.')
    mock.fixtures.get_available_targets = targets
    await byId(wrapper, 'targets-retry').trigger('click')
    await flushPromises()
    expect(byId(wrapper, 'targets-failure').exists()).toBe(false)
    expect(wrapper.findAll('.target-chip')).toHaveLength(3)
  })

  it('opens the product selector with the system handler', async () => {
    const { mock } = await mountStep(TargetSelect, { get_available_targets: targets, 'plugin:opener|open_url': null })
    const link = byId(wrapper, 'targets-product-selector')
    expect(link.element.parentElement.textContent).toBe('If you are not sure, you can consult our Product Selector')
    await link.trigger('click')
    expect(mock.callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: pageConfig.productSelectorUrl }])
  })
})

const version = (name, fields = {}) => ({
  name,
  category: 'stable',
  old: false,
  pre_release: false,
  latest: false,
  selected: false,
  is_master: false,
  ...fields,
})

describe('version step', () => {
  const versions = [
    version('v5.4', { latest: true, selected: true }),
    version('v5.3'),
    version('v4.4', { old: true }),
    version('v6.0-rc1', { category: 'pre_release', pre_release: true, selected: true }),
    version('master', { category: 'development', is_master: true }),
  ]

  it('shows the groups, hides old stable versions until asked, and sends the chosen ones in order', async () => {
    const { mock } = await mountStep(VersionSelect, { get_tarvik_versions: versions, set_versions: null })
    expect(mock.callsOf('get_tarvik_versions').map((c) => c.args)).toEqual([{ includeUnstable: true }])
    expect(byId(wrapper, 'versions-stable').text()).toContain('Stable Releases')
    expect(byId(wrapper, 'versions-pre-release').text()).toContain('Pre-Release Versions')
    expect(byId(wrapper, 'versions-development').text()).toContain('Master Branch')
    expect(byId(wrapper, 'versions-development').text()).toContain('⚠️ For Advanced Users Only')
    expect(byId(wrapper, 'versions-old-stable').exists()).toBe(false)
    const toggle = byId(wrapper, 'versions-show-old-stable')
    expect(toggle.text()).toBe('Show old stable versions')
    await toggle.trigger('click')
    expect(byId(wrapper, 'versions-old-stable').text()).toContain('Old Stable Releases')

    expect(byId(wrapper, 'version-v5.4').text()).toContain('Latest')
    expect(byId(wrapper, 'version-v6.0-rc1').text()).toContain('Pre-release')
    expect(byId(wrapper, 'version-master').text()).toContain('Unstable')
    expect(byId(wrapper, 'versions-chosen').text()).toContain('Selected versions:')
    expect(byId(wrapper, 'chosen-version-v5.4').classes()).toContain('pill-success')
    expect(byId(wrapper, 'chosen-version-v6.0-rc1').classes()).toContain('pill-warning')

    await byId(wrapper, 'version-master').trigger('click')
    expect(byId(wrapper, 'chosen-version-master').classes()).toContain('pill-error')
    await byId(wrapper, 'version-v5.4').trigger('click')
    await byId(wrapper, 'version-v4.4').trigger('click')
    await byId(wrapper, 'chosen-version-v6.0-rc1').find('.n-tag__close').trigger('click')
    await byId(wrapper, 'versions-continue').trigger('click')
    await flushPromises()
    expect(mock.callsOf('set_versions').map((c) => c.args)).toEqual([{ versions: ['master', 'v4.4'] }])
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('has no old stable checkbox without old stable versions, and needs a version to go on', async () => {
    await mountStep(VersionSelect, { get_tarvik_versions: [version('v5.4')], set_versions: null })
    expect(byId(wrapper, 'versions-show-old-stable').exists()).toBe(false)
    expect(byId(wrapper, 'versions-pre-release').exists()).toBe(false)
    expect(byId(wrapper, 'versions-development').exists()).toBe(false)
    expect(isDisabled(byId(wrapper, 'versions-continue'))).toBe(true)
    expect(byId(wrapper, 'versions-chosen').exists()).toBe(false)
  })

  it('shows no groups when the list cannot be read', async () => {
    await mountStep(VersionSelect, { get_tarvik_versions: { reject: 'offline' } })
    expect(wrapper.findAll('.version-section')).toHaveLength(0)
    expect(isDisabled(byId(wrapper, 'versions-continue'))).toBe(true)
    expect(wrapper.find('.n-spin-container .n-spin').exists()).toBe(false)
  })

  it('stays when the backend refuses the versions', async () => {
    await mountStep(VersionSelect, { get_tarvik_versions: versions, set_versions: { reject: 'Lock error' } })
    await byId(wrapper, 'versions-continue').trigger('click')
    await flushPromises()
    expect(nextstep).not.toHaveBeenCalled()
  })
})

describe('mirror step', () => {
  const urls = (kind, list, selected) => ({ mirrors: list.map((m) => `https://${m}/${kind}`), selected })
  const fixtures = {
    get_tarvik_mirror_urls: urls('tarvik', ['a', 'b', 'c'], 'https://a/tarvik'),
    get_tools_mirror_urls: urls('tools', ['a', 'b'], ''),
    get_pypi_mirror_urls: urls('pypi', ['a'], 'https://a/pypi'),
    get_tarvik_mirror_latency_entries: () => new Promise(() => {}),
    get_tools_mirror_latency_entries: () => new Promise(() => {}),
    get_pypi_mirror_latency_entries: () => new Promise(() => {}),
    set_tarvik_mirror: null,
    set_tools_mirror: null,
    set_pypi_mirror: null,
  }
  const chosen = (kind) => wrapper.findAll(`[data-id="mirrors-${kind}"] .mirror-option.selected`).map((o) => o.text())
  const setEntries = async (store, kind, entries) => {
    store.mirrors[kind].entries = entries
    await flushPromises()
  }

  it('loads the empty kinds and starts from the backend choice, else the first mirror', async () => {
    const { mock } = await mountStep(MirrorSelect, fixtures)
    expect(mock.callsOf('get_tarvik_mirror_urls')).toHaveLength(1)
    expect(mock.callsOf('get_tools_mirror_urls')).toHaveLength(1)
    expect(mock.callsOf('get_pypi_mirror_urls')).toHaveLength(1)
    expect(chosen('tarvik')).toEqual(['https://a/tarvik'])
    expect(chosen('tools')).toEqual(['https://a/tools'])
    expect(byId(wrapper, 'mirror-tarvik-0').find('.mirror-ping').exists()).toBe(false)
    expect(byId(wrapper, 'mirrors-tarvik').text()).toContain('VESK-TARVIK Repository Mirror')
    expect(byId(wrapper, 'mirrors-tools').text()).toContain('VESK-TARVIK Tools Mirror')
    expect(byId(wrapper, 'mirrors-pypi').text()).toContain('PyPI Mirror')
  })

  it('loads no kind the store holds already', async () => {
    const { mock } = await mountStep(MirrorSelect, fixtures, {
      before: ({ pinia }) => {
        const store = useMirrorsStore(pinia)
        store.mirrors.tarvik.urls = ['https://x/tarvik']
        store.mirrors.tools.loading_urls = true
      },
    })
    expect(mock.callsOf('get_tarvik_mirror_urls')).toHaveLength(0)
    expect(mock.callsOf('get_tools_mirror_urls')).toHaveLength(0)
    expect(mock.callsOf('get_pypi_mirror_urls')).toHaveLength(1)
    expect(isDisabled(byId(wrapper, 'mirrors-continue'))).toBe(true)
  })

  it('follows the fastest mirror, a later one winning a tie, until the user picks a radio button', async () => {
    const { pinia } = await mountStep(MirrorSelect, {
      ...fixtures,
      get_tarvik_mirror_urls: urls('tarvik', ['a', 'b', 'c'], 'https://a/tarvik'),
    })
    const store = useMirrorsStore(pinia)
    await setEntries(store, 'tarvik', [
      { url: 'https://a/tarvik', latency: 120 },
      { url: 'https://b/tarvik', latency: 80 },
      { url: 'https://c/tarvik', latency: 80 },
    ])
    expect(chosen('tarvik')).toEqual(['https://c/tarvik80 ms'])

    await byId(wrapper, 'mirror-tarvik-1').trigger('click')
    expect(chosen('tarvik')[0]).toContain('https://b/tarvik')
    await setEntries(store, 'tarvik', [
      { url: 'https://a/tarvik', latency: 120 },
      { url: 'https://b/tarvik', latency: 80 },
      { url: 'https://c/tarvik', latency: 80 },
    ])
    expect(chosen('tarvik')[0]).toContain('https://b/tarvik')
    await setEntries(store, 'tarvik', [
      { url: 'https://a/tarvik', latency: 20 },
      { url: 'https://b/tarvik', latency: 80 },
    ])
    expect(chosen('tarvik')[0]).toContain('https://a/tarvik')

    await byId(wrapper, 'mirror-tarvik-1').find('input').setValue(true)
    expect(chosen('tarvik')[0]).toContain('https://b/tarvik')
    await setEntries(store, 'tarvik', [
      { url: 'https://a/tarvik', latency: 5 },
      { url: 'https://b/tarvik', latency: 80 },
    ])
    expect(chosen('tarvik')[0]).toContain('https://b/tarvik')
  })

  it('shows "Timeout" for a mirror without a latency, and 0 ms for one that answered at once', async () => {
    const { pinia } = await mountStep(MirrorSelect, fixtures)
    await setEntries(useMirrorsStore(pinia), 'tools', [
      { url: 'https://a/tools', latency: 0 },
      { url: 'https://b/tools', latency: null },
      { url: 'https://c/tools', latency: 45 },
    ])
    expect(byId(wrapper, 'mirror-tools-0').find('.mirror-ping').text()).toBe('0 ms')
    expect(byId(wrapper, 'mirror-tools-1').find('.mirror-ping').text()).toBe('Timeout')
    expect(byId(wrapper, 'mirror-tools-2').find('.mirror-ping').text()).toBe('45 ms')
    expect(chosen('tools')[0]).toContain('https://a/tools')
  })

  it('sends the three choices one after the other, then moves on', async () => {
    const order = []
    const record = (name) => (args) => {
      order.push([name, args.mirror])
      return null
    }
    const { mock } = await mountStep(MirrorSelect, {
      ...fixtures,
      set_tarvik_mirror: record('tarvik'),
      set_tools_mirror: record('tools'),
      set_pypi_mirror: record('pypi'),
    })
    await byId(wrapper, 'mirror-tools-1').trigger('click')
    await byId(wrapper, 'mirrors-continue').trigger('click')
    await flushPromises()
    expect(order).toEqual([
      ['tarvik', 'https://a/tarvik'],
      ['tools', 'https://b/tools'],
      ['pypi', 'https://a/pypi'],
    ])
    expect(mock.calls.filter((c) => c.command.startsWith('set_')).map((c) => c.command)).toEqual([
      'set_tarvik_mirror',
      'set_tools_mirror',
      'set_pypi_mirror',
    ])
    expect(nextstep).toHaveBeenCalledTimes(1)
  })

  it('needs a choice of every kind, and stays when a setter fails', async () => {
    const { mock } = await mountStep(MirrorSelect, {
      ...fixtures,
      get_pypi_mirror_urls: { mirrors: [], selected: '' },
      set_tools_mirror: { reject: 'Lock error' },
    })
    expect(isDisabled(byId(wrapper, 'mirrors-continue'))).toBe(true)
    const store = useMirrorsStore()
    store.mirrors.pypi.urls = ['https://z/pypi']
    await flushPromises()
    expect(isDisabled(byId(wrapper, 'mirrors-continue'))).toBe(false)
    await byId(wrapper, 'mirrors-continue').trigger('click')
    await flushPromises()
    expect(mock.callsOf('set_pypi_mirror')).toHaveLength(0)
    expect(nextstep).not.toHaveBeenCalled()
  })
})

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import WizardStep from '../../src/views/WizardStep.vue'
import { useWizardStore } from '../../src/stores/wizard.js'
import { byId, mountWithApp } from './wizardSupport.js'

const TITLES = [
  'Prerequisites Check',
  'Python Sanity Check',
  'Select Target',
  'Select TARVIK Version',
  'Select Mirror',
  'Select Features',
  'Select Tools',
  'Select Installation Path',
  'Installation Progress',
  'Installation Complete',
]

const fixtures = {
  get_prequisites: ['git', 'cmake'],
  check_prerequisites_detailed: { all_ok: true, missing: [], can_verify: true, shell_failed: false },
  python_sanity_check: [{ display_name: 'Python version', passed: true }],
  get_available_targets: [{ name: 'vesk32' }, { name: 'vesk32s3' }],
  set_targets: null,
  get_tarvik_versions: [{ name: 'v5.4', category: 'stable', selected: true, latest: true }],
  get_tarvik_mirror_urls: { mirrors: ['https://a/tarvik'], selected: 'https://a/tarvik' },
  get_tools_mirror_urls: { mirrors: ['https://a/tools'], selected: '' },
  get_pypi_mirror_urls: { mirrors: ['https://a/pypi'], selected: '' },
  get_tarvik_mirror_latency_entries: { entries: [] },
  get_tools_mirror_latency_entries: { entries: [] },
  get_pypi_mirror_latency_entries: { entries: [] },
  reset_settings_to_default: null,
}

let wrapper
let wizard
let mock

async function mountFrame(step) {
  const mounted = await mountWithApp(WizardStep, {
    fixtures,
    before: ({ pinia }) => {
      wizard = useWizardStore(pinia)
      wizard.goToStep(step)
    },
  })
  wrapper = mounted.wrapper
  mock = mounted.mock
}

const entry = (step) => byId(wrapper, `wizard-step-${step}`)
const shown = () => wrapper.find('.wizard-content [data-id^="wizard-"]').attributes('data-id')

beforeEach(() => {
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

describe('wizard frame', () => {
  it('lists the ten steps and marks those behind the current one', async () => {
    await mountFrame(5)
    expect(wrapper.find('.wizard-title').text()).toBe('Expert Installation Step')
    expect(byId(wrapper, 'wizard-step-indicator').text()).toBe('Step 5')
    expect(wrapper.findAll('.step-label').map((t) => t.text())).toEqual(TITLES)
    expect(entry(3).classes()).toEqual(expect.arrayContaining(['completed', 'clickable']))
    expect(entry(3).find('.step-circle').text()).toBe('')
    expect(entry(3).find('.step-circle svg').exists()).toBe(true)
    expect(entry(5).classes()).toContain('active')
    expect(entry(5).find('.step-circle').text()).toBe('5')
    expect(entry(6).classes()).not.toContain('clickable')
    expect(shown()).toBe('wizard-mirrors')
    expect(wrapper.find('button[data-id="next"]').exists()).toBe(false)
  })

  it('goes back from step 5 to step 3, which starts again with "All"', async () => {
    await mountFrame(5)
    await entry(3).trigger('click')
    await flushPromises()
    expect(wizard.currentStep).toBe(3)
    expect(shown()).toBe('wizard-targets')
    expect(byId(wrapper, 'targets-all').classes()).toContain('n-checkbox--checked')
    expect(mock.callsOf('get_available_targets')).toHaveLength(1)
    await entry(5).trigger('click')
    await entry(4).trigger('click')
    expect(wizard.currentStep).toBe(3)
  })

  it.each([9, 10])('ignores the step list at step %i', async (step) => {
    await mountFrame(step)
    for (const earlier of [1, 5, 8]) {
      expect(entry(earlier).classes()).toContain('disabled')
      await entry(earlier).trigger('click')
    }
    expect(wizard.currentStep).toBe(step)
  })

  it('passes each step a way forward that moves the wizard one step from that step only', async () => {
    vi.useFakeTimers()
    await mountFrame(2)
    await byId(wrapper, 'python-continue').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    await flushPromises()
    expect(wizard.currentStep).toBe(3)
    expect(shown()).toBe('wizard-targets')
  })

  it('carries a user who goes back to step 1 forward again when nothing is missing', async () => {
    vi.useFakeTimers()
    await mountFrame(3)
    await entry(1).trigger('click')
    await flushPromises()
    expect(wizard.currentStep).toBe(2)
    await vi.advanceTimersByTimeAsync(249)
    expect(wizard.currentStep).toBe(2)
    await vi.advanceTimersByTimeAsync(1)
    await flushPromises()
    expect(wizard.currentStep).toBe(3)
  })

  it('slides forward to the left and backward to the right', async () => {
    vi.useFakeTimers()
    await mountFrame(3)
    const name = () => wrapper.find('.wizard-content > transition-stub').attributes('name')
    expect(name()).toBe('slide-left')
    await entry(2).trigger('click')
    await flushPromises()
    expect(name()).toBe('slide-right')
  })
})

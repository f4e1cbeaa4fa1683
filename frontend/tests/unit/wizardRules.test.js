import { describe, expect, it } from 'vitest'
import { autoChoice, initialChoice, isTimeout, mirrorOptions } from '../../src/lib/mirrorChoice.js'
import { preselectedVersions, versionGroups, versionPillType } from '../../src/lib/versionGroups.js'
import {
  FEATURE_KIND,
  initialSelection,
  requiredAllChosen,
  selectionDetails,
  toggleName,
  TOOL_KIND,
} from '../../src/lib/selections.js'
import { canGoBackTo, prerequisitesPercentage, stepEntryState, WIZARD_STEPS } from '../../src/lib/wizardSteps.js'

const options = (...pings) => pings.map((ping, i) => ({ value: `m${i}`, label: `m${i}`, ping }))

describe('mirror choice', () => {
  it('offers measured entries with their ping, else the candidates without one', () => {
    expect(
      mirrorOptions({
        urls: ['a', 'b'],
        entries: [
          { url: 'd', latency: 0 },
          { url: 'b', latency: 80 },
          { url: 'a', latency: null },
          { url: 'c' },
        ],
      }),
    ).toEqual([
      { value: 'd', label: 'd', ping: 0 },
      { value: 'b', label: 'b', ping: 80 },
      { value: 'a', label: 'a', ping: null },
      { value: 'c', label: 'c', ping: null },
    ])
    expect(mirrorOptions({ urls: ['a', 'b'], entries: [] })).toEqual([
      { value: 'a', label: 'a', ping: undefined },
      { value: 'b', label: 'b', ping: undefined },
    ])
    expect(mirrorOptions(undefined)).toEqual([])
  })

  it.each([
    ['the 120 ms choice moves to the later of two 80 ms mirrors', options(120, 80, 80), 'm0', 'm2'],
    ['the first 80 ms mirror stays: a tie is no gain', options(120, 80, 80), 'm1', 'm1'],
    ['the later 80 ms mirror stays', options(120, 80, 80), 'm2', 'm2'],
    ['a timed-out choice counts as infinitely slow', options(null, 300), 'm0', 'm1'],
    ['a mirror that answered within a millisecond is the fastest', options(12, 0), 'm0', 'm1'],
    ['a 0 ms choice stays', options(0, 5), 'm0', 'm0'],
    ['a choice that is no option counts as infinitely slow', options(50, 40), 'elsewhere', 'm1'],
    ['nothing answered: the choice stays', options(null, null), 'm1', 'm1'],
    ['no ping measured yet: the choice stays', options(undefined, undefined), 'm0', 'm0'],
    ['no choice yet: the fastest', options(30, 20, 25), '', 'm1'],
    ['no options: the choice stays', [], 'm0', 'm0'],
  ])('%s', (_, list, current, chosen) => {
    expect(autoChoice(list, current)).toBe(chosen)
  })

  it.each([
    ['a choice made stays', 'x', 'backend', options(10), 'x'],
    ['else the backend setting', '', 'backend', options(10), 'backend'],
    ['else the first option', '', '', options(10, 20), 'm0'],
    ['else nothing', '', '', [], ''],
  ])('starts from %s', (_, current, backend, list, chosen) => {
    expect(initialChoice(current, backend, list)).toBe(chosen)
  })

  it('shows "Timeout" only for a measured option that did not answer', () => {
    expect([null, -1, 0, 80, undefined].map((ping) => isTimeout({ ping }))).toEqual([true, true, false, false, false])
  })
})

const entry = (name, fields = {}) => ({
  name,
  category: 'stable',
  old: false,
  pre_release: false,
  latest: false,
  selected: false,
  is_master: false,
  ...fields,
})

describe('version groups', () => {
  const list = [
    entry('master', { category: 'development', is_master: true, pre_release: false }),
    entry('v6.0-beta1', { category: 'pre_release', pre_release: true }),
    entry('v5.4', { latest: true, selected: true }),
    entry('v5.3'),
    entry('v4.4', { old: true, selected: true }),
    entry('v4.3', { old: true }),
    entry('release/v6.0', { category: 'stable', is_master: true }),
  ]

  it('splits the list in order, the development group holding the first master entry only', () => {
    const groups = versionGroups(list)
    const names = (group) => group.map((e) => e.name)
    expect(names(groups.stable)).toEqual(['v5.4', 'v5.3'])
    expect(names(groups.oldStable)).toEqual(['v4.4', 'v4.3'])
    expect(names(groups.preRelease)).toEqual(['v6.0-beta1'])
    expect(names(groups.development)).toEqual(['master'])
  })

  it('leaves groups empty when their versions are absent', () => {
    const groups = versionGroups([entry('v5.4')])
    expect(groups.oldStable).toEqual([])
    expect(groups.preRelease).toEqual([])
    expect(groups.development).toEqual([])
    expect(versionGroups(null).stable).toEqual([])
  })

  it('preselects the versions the settings hold, in list order', () => {
    expect(preselectedVersions(list)).toEqual(['v5.4', 'v4.4'])
  })

  it.each([
    ['master', 'error'],
    ['v6.0-beta1', 'warning'],
    ['v5.4', 'success'],
    ['unknown', 'success'],
  ])('draws the pill of %s as %s', (name, type) => {
    expect(versionPillType(name, list)).toBe(type)
  })
})

const tools = (version, ...specs) => ({
  version,
  tools: specs.map(([name, install]) => ({ name, description: `${name} tool`, install, editable: false })),
})

describe('tool and feature selections', () => {
  const versions = [
    tools('v5.4', ['cmake', 'always'], ['gdb', 'on_request'], ['qemu', 'on_request'], ['odd', 'sometimes']),
    tools('v5.3', ['cmake', 'always'], ['ninja', 'always']),
  ]

  it('tells required, optional and neither', () => {
    expect(['always', 'on_request', 'sometimes'].map((install) => [TOOL_KIND.isRequired({ install }), TOOL_KIND.isOptional({ install })]))
      .toEqual([[true, false], [false, true], [false, false]])
    expect([false, true].map((optional) => FEATURE_KIND.isRequired({ optional }))).toEqual([true, false])
  })

  it.each([
    ['no saved map: the required names', null, { 'v5.4': ['cmake'], 'v5.3': ['cmake', 'ninja'] }],
    ['an empty saved map: the required names', {}, { 'v5.4': ['cmake'], 'v5.3': ['cmake', 'ninja'] }],
    ['a saved optional tool is added after them', { 'v5.4': ['qemu'] }, { 'v5.4': ['cmake', 'qemu'], 'v5.3': ['cmake', 'ninja'] }],
    ['a saved list without a required tool keeps it', { 'v5.3': [] }, { 'v5.4': ['cmake'], 'v5.3': ['cmake', 'ninja'] }],
    ['each name once, at its first place', { 'v5.4': ['gdb', 'cmake', 'gdb'] }, { 'v5.4': ['cmake', 'gdb'], 'v5.3': ['cmake', 'ninja'] }],
    ['a saved version that is not offered is ignored', { 'v4.4': ['gdb'] }, { 'v5.4': ['cmake'], 'v5.3': ['cmake', 'ninja'] }],
    ['a saved value that is no list is ignored', { 'v5.4': 'gdb' }, { 'v5.4': ['cmake'], 'v5.3': ['cmake', 'ninja'] }],
  ])('%s', (_, saved, expected) => {
    expect(initialSelection(versions, TOOL_KIND, saved)).toEqual(expected)
  })

  it('toggles a name out where it is and in at the end', () => {
    expect(toggleName(['a', 'b', 'c'], 'b')).toEqual(['a', 'c'])
    expect(toggleName(['a', 'c'], 'b')).toEqual(['a', 'c', 'b'])
  })

  it('summarises chosen and total per version, required tools counted', () => {
    const selection = { 'v5.4': ['cmake', 'gdb'], 'v5.3': ['cmake', 'ninja'] }
    expect(selectionDetails(versions, TOOL_KIND, selection)).toBe('v5.4: 2/4, v5.3: 2/2')
    expect(selectionDetails(versions, TOOL_KIND, {})).toBe('v5.4: 0/4, v5.3: 0/2')
  })

  it('lets the user go on only while every required name is chosen', () => {
    expect(requiredAllChosen(versions, TOOL_KIND, { 'v5.4': ['cmake'], 'v5.3': ['ninja', 'cmake'] })).toBe(true)
    expect(requiredAllChosen(versions, TOOL_KIND, { 'v5.4': ['cmake'], 'v5.3': ['cmake'] })).toBe(false)
    expect(requiredAllChosen(versions, TOOL_KIND, { 'v5.4': ['cmake'] })).toBe(false)
  })
})

describe('wizard frame', () => {
  it('has ten steps with their title keys', () => {
    expect(WIZARD_STEPS.map((s) => s.step)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    expect(WIZARD_STEPS[6].titleKey).toBe('wizardStep.steps.selectTools')
  })

  it.each([
    [3, 5, { active: false, completed: true, disabled: false, clickable: true }],
    [5, 5, { active: true, completed: false, disabled: false, clickable: false }],
    [6, 5, { active: false, completed: false, disabled: false, clickable: false }],
    [3, 9, { active: false, completed: true, disabled: true, clickable: true }],
    [9, 9, { active: true, completed: false, disabled: true, clickable: false }],
    [3, 10, { active: false, completed: true, disabled: true, clickable: false }],
  ])('draws step %i at step %i', (step, current, state) => {
    expect(stepEntryState(step, current)).toEqual(state)
  })

  it.each([
    [1, 2, true],
    [3, 5, true],
    [7, 8, true],
    [5, 5, false],
    [6, 5, false],
    [3, 9, false],
    [8, 10, false],
  ])('goes back to step %i from step %i: %s', (step, current, allowed) => {
    expect(canGoBackTo(step, current)).toBe(allowed)
  })

  it.each([
    [8, 3, 63],
    [8, 0, 100],
    [8, 8, 0],
    [3, 1, 67],
    [0, 0, 0],
    [2, 5, 0],
  ])('shows %i prerequisites with %i missing as %i %%', (total, missing, percent) => {
    expect(prerequisitesPercentage(total, missing)).toBe(percent)
  })
})

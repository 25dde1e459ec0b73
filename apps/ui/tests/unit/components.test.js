import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';

import Keypad from '../../src/components/Keypad.vue';
import OptionGroup from '../../src/components/OptionGroup.vue';

describe('option group', () => {
  const options = [
    { value: null, label: 'This screen' },
    { value: [1280, 720], label: '720p' },
    { value: [2560, 1440], label: '1440p' },
  ];

  it.each([
    [null, 'This screen'],
    [[1280, 720], '720p'],
    [[2560, 1440], '1440p'],
    [[1920, 1080], null],
  ])('value %j marks %s as pressed', (value, label) => {
    const group = mount(OptionGroup, { props: { label: 'Resolution', options, value } });
    const pressed = group.findAll('button[aria-pressed=true]').map((b) => b.text());
    expect(pressed).toEqual(label ? [`✓${label}`] : []);
  });

  it('pressing a segment reports its value; a disabled group reports nothing', async () => {
    const group = mount(OptionGroup, { props: { label: 'Resolution', options, value: null } });
    await group.findAll('button')[2].trigger('click');
    expect(group.emitted('change')).toEqual([[[2560, 1440]]]);
    await group.setProps({ disabled: true });
    await group.findAll('button')[1].trigger('click');
    expect(group.emitted('change')).toHaveLength(1);
    expect(group.classes()).toContain('disabled');
  });
});

describe('keypad', () => {
  const press = async (props, name) => {
    const pad = mount(Keypad, { props: { submitLabel: 'Pair', ...props } });
    await pad.get(`button[aria-label="${name}"]`).trigger('click');
    return pad.emitted('update:value')?.[0]?.[0];
  };

  it.each([
    [{ value: '12' }, '3', '123'],
    [{ value: '123456', maxLength: 6 }, '7', undefined],
    [{ value: '12' }, 'Delete', '1'],
    [{ value: '' }, 'Delete', ''],
    [{ value: '192', allowDot: true, maxLength: 15 }, 'Dot', '192.'],
  ])('%j then %s gives %j', async (props, key, expected) => {
    expect(await press(props, key)).toBe(expected);
  });

  it('has no dot unless allowed, and submits only with a value', async () => {
    const pad = mount(Keypad, { props: { value: '', submitLabel: 'Pair' } });
    expect(pad.findAll('.keys > *').map((k) => k.attributes('aria-label') ?? 'empty')).toEqual([
      '1', '2', '3', '4', '5', '6', '7', '8', '9', 'empty', '0', 'Delete',
    ]);
    const submit = pad.get('button.submit');
    expect(submit.text()).toBe('Pair');
    expect(submit.attributes('disabled')).toBeDefined();
    await pad.setProps({ value: '1' });
    await submit.trigger('click');
    expect(pad.emitted('submit')).toHaveLength(1);
  });
});

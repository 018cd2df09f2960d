// What the design system holds every screen to: the classes a control may
// carry (a control of a screen is one of the components, never one the screen
// styled itself), and the main window's sizes.

// The component classes of controls: buttons (and icon buttons), text fields,
// selects and text areas, checkboxes and switches, tabs, menu items and the
// photo tiles' thumbnails.
export const CONTROL_CLASSES = [
  'qln-button',
  'qln-icon-button',
  'qln-control',
  'qln-check__box',
  'qln-switch__input',
  'qln-tab',
  'qln-menu__item',
  'qln-tile__thumb',
];

// Every control under `root` that is not one of the components, as the start
// of its markup. Written to run in a page as it stands (no outside names).
export function controlsOutsideComponents(classes: readonly string[], root: ParentNode = document): string[] {
  return Array.from(root.querySelectorAll<HTMLElement>('button, input, select, textarea'))
    .filter((control) => !classes.some((name) => control.classList.contains(name)))
    .map((control) => control.outerHTML.slice(0, 160));
}

// The main window as it opens, and the smallest it can be made.
export const MAIN_WINDOW = { width: 1360, height: 900 };
export const SMALLEST_WINDOW = { width: 960, height: 640 };

// The place at the sidebar's foot where the note about a ready update goes. The updates screen
// fills it in; until then it shows nothing.
export function UpdateNote() {
  return null;
}

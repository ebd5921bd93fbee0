// The refusals of the settings routes that name one field of the form: a value outside its
// range is answered 400 with "<field> must be between <low> and <high>", the field named by
// its key in the record (camelCase) or by its member name (PascalCase).

export interface FieldRefusal {
  field: string; // the form's key of the field, as the caller gave it
  low: string;
  high: string;
}

const RANGE = /(?:^|: )([A-Za-z][A-Za-z0-9]*) must be between (-?\d+(?:\.\d+)?) and (-?\d+(?:\.\d+)?)$/;

// The field of fields (compared without regard to case) that message refuses, or null when the
// message is no range refusal or names none of them.
export function rangeRefusal(message: string, fields: readonly string[]): FieldRefusal | null {
  const m = RANGE.exec(message.trim());
  if (!m) return null;
  const named = m[1].toLowerCase();
  const field = fields.find((f) => f.toLowerCase() === named);
  return field ? { field, low: m[2], high: m[3] } : null;
}

// ICodecAPI, through which encoder properties (rate control, GOP size, B-frames, mean
// bitrate, forced keyframes) are read and set, with the VARIANT that carries a value and
// the property ids the host uses. The subset the host calls: IsSupported, IsModifiable,
// GetValue and SetValue.
#pragma once

#include "platform/win/com.hpp"
#include "platform/win/mfguid.hpp"

namespace kv::win {

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_UI8 = 21;

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    UINT uintVal;
    VARIANT_BOOL boolVal;
    double dblVal;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;
  };
};
static_assert(sizeof(VARIANT) == 24);

inline void VariantInit(VARIANT* v) { *v = VARIANT{}; }

// Encoder property access. IsModifiable answers S_OK when the property can be changed now
// and S_FALSE when it cannot; SetValue and GetValue give E_NOTIMPL for a property the
// encoder does not know and E_INVALIDARG for a value of the wrong type or range.
class ICodecAPI : public IUnknown {
 public:
  static constexpr IID iid = guid_from_text("901db4c7-31ce-41a2-85dc-8fa0bf41b8da");
  virtual HRESULT IsSupported(const GUID* api) = 0;
  virtual HRESULT IsModifiable(const GUID* api) = 0;
  virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
};

// Rate control mode (VT_UI4): 0 CBR, 1 peak-constrained VBR, 2 unconstrained VBR, 3 quality.
inline constexpr GUID CODECAPI_AVEncCommonRateControlMode = guid_from_text("1c0608e9-370c-4710-8a58-cb6181c42423");
inline constexpr GUID CODECAPI_AVEncCommonMeanBitRate = guid_from_text("f7222374-2144-4815-b550-a37f8e12ee52");
inline constexpr GUID CODECAPI_AVEncCommonQualityVsSpeed = guid_from_text("98332df8-03cd-476b-89fa-3f9e442dec9f");
inline constexpr GUID CODECAPI_AVEncMPVGOPSize = guid_from_text("95f31b26-95a4-41aa-9303-246a7fc6eef1");
inline constexpr GUID CODECAPI_AVEncMPVDefaultBPictureCount = guid_from_text("8d390aac-dc5c-4200-b57f-814d04babab2");
inline constexpr GUID CODECAPI_AVEncVideoForceKeyFrame = guid_from_text("398c1b98-8353-475a-9ef2-8f265d260345");
inline constexpr GUID CODECAPI_AVLowLatencyMode = guid_from_text("9c27891a-ed7a-40e1-88e8-b22727a024ee");

}  // namespace kv::win
